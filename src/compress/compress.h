#pragma once

// The engine of QOR! <HTML>. A run takes one page from a source (a file, standard input)
// to a sink (the file itself or another, a mirrored tree, standard output, nowhere), in the
// steps of PageRun: the page is read whole into the line buffer `memo1` (LineBuffer);
// empty, UTF-16, encrypted and compressed pages are refused; the page is kept in the
// BackupFolder, linked under its backup name where it is replaced in place, copied
// otherwise; each line is cleaned in place (CleanLine) and joined behind the marker
// "<!--QOR-->" (JoinPrefix); the result is written aside, flushed after the backup, and
// renamed over the target (Replacement), so no page is ever half-written or replaced before
// its backup is on disk. The run returns a RunOutcome. CompressionRun is that run behind
// the window's Compress, showing its steps through RunWindow; RunPages runs many pages on
// several threads, in batches that share their flushes. Nothing here knows of any window
// toolkit.

#include "backup.h"
#include "compression_run.h"
#include "file_io.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "run_window.h"
#include "site_run.h"
#include "value_format.h"
