#pragma once

// The engine of QOR! <HTML>. A run (CompressionRun) reads the input file whole into the
// line buffer `memo1` (LineBuffer: one block of bytes and the place of each line), refuses
// empty, encrypted and already compressed pages, and keeps a byte-exact backup of the page,
// copied from its file on another thread meanwhile (PendingBackup). It cleans each line in
// place (CleanLine) and joins the cleaned lines into one line behind the marker
// "<!--QOR-->" (JoinLine), and replaces the output file by it, once the backup is on disk,
// without ever leaving it half-written (ReplaceFile). All the run shows, messages, progress,
// the chart, goes through RunWindow, which the main window and qor implement. Nothing here
// knows of any window toolkit.

#include "compression_run.h"
#include "file_io.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "run_window.h"
#include "value_format.h"
