#pragma once

// The engine of QOR! <HTML>, in four layers, each on the ones before it; nothing here knows
// of any window toolkit.
//   io/     a page's bytes as they lie (PageBytes, LineBuffer), files written aside and put
//           in place (StagedFile, Replacement), backups and their index (BackupFolder), the
//           WorkerPool that carries a run's thread budget to every step, and the sizes that
//           every step cuts its work by (kChunk, kShareFrom).
//   rules/  where lines end and what a comment is (line_rules.h), CleanLine and JoinPrefix,
//           their vector kernels, the chunked joining (CompressText), the refusal marks
//           and the encodings that cannot be read byte by byte (SniffEncoding).
//   html/   the markup scan, the warnings (AnalysePage), the careful rules, inline scripts,
//           the CSS that makes elements preformatted (css_syntax.h, css_marks.h) and the
//           sheets that pages link (StylesheetFiles).
//   run/    one page from its source to its sink (PageRun: read, refuse, search, back up,
//           compress aside, flush, replace; progress as stages and bytes, a RunOutcome),
//           the window's run of a page (CompressionRun), a site's pages as jobs (SiteJobs)
//           in batches that share their flushes (RunPages, mirrored trees), restores, prunes.
// No page is replaced before its backup is on disk, and none is ever left half-written.
// testing.h holds the ways in that only tests, fuzz targets and benchmarks take.

#include "backup.h"
#include "budgets.h"
#include "careful.h"
#include "chunk_compressor.h"
#include "compression_run.h"
#include "css_marks.h"
#include "css_syntax.h"
#include "encoding_sniff.h"
#include "file_io.h"
#include "large_memory.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "line_rules.h"
#include "mirror.h"
#include "page_analysis.h"
#include "page_bytes.h"
#include "page_run.h"
#include "prune.h"
#include "refusal_scan.h"
#include "restore.h"
#include "site_jobs.h"
#include "site_run.h"
#include "stylesheet_files.h"
#include "value_format.h"
#include "worker_pool.h"
