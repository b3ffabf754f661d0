#pragma once

// The engine of QOR! <HTML>. A run takes one page from a source (a file, standard input)
// to a sink (the file itself or another, a mirrored tree, standard output, nowhere), in the
// steps of PageRun. The page is held where it lies in the line buffer `memo1` (LineBuffer:
// a mapped file, a pipe read into one reservation, or small pages read into reused
// memory); empty, UTF-16, encrypted and compressed pages are refused (ScanRefusalMarks);
// AnalysePage finds what joining would change, for a warning, a question or a refusal, a
// large page in parts, a pipe's while it is read (GrowingPageAnalysis), and beside the
// compression when only a warning hangs on it, its failure then told as a note; the page is kept in
// the BackupFolder, linked under its backup name when it is replaced in place, copied otherwise,
// and so, when the run is asked to, is another file that the output replaces.
// Then CompressText cuts it at line ends into chunks that threads clean and join (CleanLine,
// JoinPrefix; CompressCarefully under the careful rules); where a line ends and what makes a
// comment are written once (line_rules.h), and the fast kernels are held to those, and streams the
// text into a file beside the target, flushed after the backup and only then put in its place
// (Replacement), so no page is ever half-written or replaced before its backup is on disk. The run
// returns a RunOutcome. CompressionRun is that run behind the window's Compress: in one call
// showing its steps through RunWindow, or in two (Read, then Finish) on a thread of the window's,
// which reports stages and bytes and may be stopped through a RunControl. RunPages runs many
// pages on several threads, in batches that share their flushes, the pages a SiteWalker
// finds below a folder (WalkFilter leaves out hidden and excluded names). Into a mirrored
// tree it also copies the site's other files and links (MirrorCopy), and leaves alone what
// is current there from an earlier run (IsCurrentOutput). The index of the backup folder
// says why each backup was kept; RestorePages puts a page's original back (BackupIndex,
// Original), and PruneBackups removes the backups no longer needed. Nothing here knows of
// any window toolkit. Whatever a run does at once goes on the threads of one WorkerPool, the
// run's budget (qor's -j, the window's cores), handed down to every page and its parts.

#include "backup.h"
#include "careful.h"
#include "chunk_compressor.h"
#include "compression_run.h"
#include "file_io.h"
#include "large_memory.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "line_rules.h"
#include "mirror.h"
#include "page_analysis.h"
#include "page_bytes.h"
#include "prune.h"
#include "refusal_scan.h"
#include "restore.h"
#include "run_window.h"
#include "site_run.h"
#include "value_format.h"
#include "worker_pool.h"
