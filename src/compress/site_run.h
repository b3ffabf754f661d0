#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup.h"
#include "compression_run.h"

namespace tarvik {

// One page of a run over many.
struct PageJob {
  PageSource source;
  PageSink sink;
  PageRules rules = {};
};

// Counts a run over many pages keeps while it works, for a progress display on another
// thread.
struct SiteProgress {
  std::atomic<std::size_t> pages{0};
  std::atomic<std::uint64_t> bytes{0};
};

// The pages a folder stands for, one at a time: every regular file below it whose name ends
// in ".htm" or ".html" in any case, in the order of their paths; links are not followed.
// Only the folders on the way to the current page are held, so a site of any size costs
// the same memory.
class PageWalker {
 public:
  explicit PageWalker(const std::string& folder);
  // The next page, or nothing once all were given. Throws FileError when a folder cannot be
  // read.
  std::optional<std::string> Next();

 private:
  struct Level {
    std::string folder;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder; in path order
    std::size_t next = 0;
  };
  void Enter(const std::string& folder);
  std::vector<Level> levels_;
};

// A source of a run that writes a mirrored tree, by real paths (RealPath).
struct MirrorSource {
  std::string path;
  bool folder = false;
  // A page's: the file it is written to in the tree, once links are followed.
  std::string output;
};

// What a mirrored tree does to a source of its run.
enum class MirrorClash {
  kNone,
  kTreeIsSource,    // the folder's pages would be written over
  kTreeInSource,    // the folder holds the tree, so its walk would take the results as pages
  kSourceInTree,    // the tree holds the folder, so results would land among its pages
  kOutputIsSource,  // the page would be written over itself
};

// How writing the mirrored tree into the folder `tree`, a real path, meets `source`.
// A page elsewhere in the tree is no clash: its result takes another name.
MirrorClash ClashOfMirror(std::string_view tree, const MirrorSource& source);

// Runs the jobs that `next` gives until it gives none, on `threads` threads, and calls
// `done(job, outcome)` for every job, in the order they were given, on the calling thread.
// Pages go in batches: a batch's backups and results are flushed to disk together, and then
// its pages are replaced, so a site costs a few flushes per batch rather than two per page,
// and no page is replaced before its backup is on disk. A failure ends its page's run only;
// the page is then as it was.
void RunPages(const std::function<std::optional<PageJob>()>& next, BackupFolder& backups,
              unsigned threads, const std::function<void(const PageJob&, const RunOutcome&)>& done,
              SiteProgress* progress = nullptr);

}  // namespace tarvik
