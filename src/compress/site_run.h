#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup.h"
#include "compression_run.h"

namespace tarvik {

// One page of a run over many.
struct PageJob {
  PageSource source;
  PageSink sink;
};

// Counts a run over many pages keeps while it works, for a progress display on another
// thread.
struct SiteProgress {
  std::atomic<std::size_t> pages{0};
  std::atomic<std::uint64_t> bytes{0};
};

// The pages a folder stands for: every regular file below it whose name ends in ".htm" or
// ".html" in any case, sorted by path; links are not followed. A path that is no folder
// stands for itself. Throws FileError when the folder cannot be read.
std::vector<std::string> PagesUnder(const std::string& path);

// Runs `jobs` on `threads` threads and calls `done(i, outcome)` for every job, in the order
// of the jobs, on the calling thread. Pages go in batches: a batch's backups and results
// are flushed to disk together, and then its pages are replaced, so a site costs a few
// flushes per batch rather than two per page, and no page is replaced before its backup is
// on disk. A failure ends its page's run only; the page is then as it was.
void RunPages(const std::vector<PageJob>& jobs, BackupFolder& backups, unsigned threads,
              const std::function<void(std::size_t, const RunOutcome&)>& done,
              SiteProgress* progress = nullptr);

}  // namespace tarvik
