#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backup.h"
#include "page_run.h"

namespace tarvik {

// One page of a run over many.
struct PageJob {
  PageSource source;
  PageSink sink;
  PageRules rules = {};
};

// A file of a site that is no page, put as it is at its place in a mirrored tree: a regular
// file's bytes, or a link made anew with the same target.
struct CopyJob {
  std::string source;
  MirroredOutput output;
};

// One step of a run over many: a page compressed, or a file copied.
using SiteJob = std::variant<PageJob, CopyJob>;

// Counts a run over many pages keeps while it works, for a progress display on another
// thread.
struct SiteProgress {
  std::atomic<std::size_t> pages{0};    // jobs taken through to their staged result
  std::atomic<std::uint64_t> bytes{0};  // of those jobs' pages and files, as they were
  std::atomic<std::size_t> placed{0};   // jobs done, their results in place
  // Told on a worker thread as each job begins, before it looks for a stop; may be empty.
  std::function<void()> starting;
};

// Which entries below a folder its walk takes, so that a site's tools, editors' files and
// whatever the user names stay out of a run.
struct WalkFilter {
  // Also take names that begin with a dot (".git", ".#page.html"), skipped otherwise.
  bool hidden = false;
  // fnmatch(3) patterns, without flags: an entry is skipped, and all below it, when one
  // matches its path below the folder walked or its own name. "node_modules" skips that
  // folder wherever it lies; "drafts/*" everything below the folder drafts at the top.
  std::vector<std::string> excludes;

  // Whether the entry at `relative`, its path below the folder walked, is skipped.
  bool Skips(std::string_view relative) const;
};

// What a walk gives: pages, and with Walk::kEverything the other entries too.
enum class EntryKind {
  kPage,   // a regular file named ".htm" or ".html" in any case
  kFile,   // any other regular file
  kLink,   // a symbolic link, not followed
  kOther,  // a FIFO, a device or a socket
};
struct SiteEntry {
  std::string path;
  EntryKind kind;
};

enum class Walk { kPages, kEverything };

// The entries a folder stands for, one at a time, in the order of their paths: its pages,
// or everything but folders; links are not followed. Only the folders on the way to the
// current entry are held, so a site of any size costs the same memory.
class SiteWalker {
 public:
  explicit SiteWalker(const std::string& folder, WalkFilter filter = {}, Walk walk = Walk::kPages);
  // The next entry, or nothing once all were given. Throws FileError when a folder cannot
  // be read.
  std::optional<SiteEntry> Next();

 private:
  struct Item {
    std::string name;
    bool folder;
    EntryKind kind;
  };
  struct Level {
    std::string folder;
    std::vector<Item> entries;  // in path order
    std::size_t next = 0;
  };
  void Enter(const std::string& folder);
  std::size_t root_size_;  // of the folder walked, which relative paths leave out
  WalkFilter filter_;
  Walk walk_;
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

// What a run over many tells of each job.
using SiteDone = std::function<void(const SiteJob&, const RunOutcome&)>;

// Runs the jobs that `next` gives until it gives none, on `threads` threads, and calls
// `done(job, outcome)` for every job, in the order they were given, on the calling thread.
// Pages go in batches with the copies among them: a batch's backups, results and copies are
// flushed to disk together, and then its pages are replaced, so a site costs a few flushes
// per batch rather than two per page, and no page is replaced before its backup is on disk.
// A page that is not compressed goes into a mirrored tree as it is when its sink asks for
// that (MirroredOutput::copy_refused), with its outcome as it was.
// A page or copy whose output in a mirrored tree is current (IsCurrentOutput) is left alone,
// as RunStatus::kUpToDate. A failure ends its job's run only; the page is then as it was.
// Once `stop` is requested no job begins: those of the batch not yet begun end as
// RunStatus::kCancelled with no message, `next` is asked for no more, and the pages already
// prepared are put in place as ever, so that every page not replaced is as it was.
// The style sheets that pages link are read once for the whole run, through `sheets` when
// given.
void RunPages(const std::function<std::optional<SiteJob>()>& next, BackupFolder& backups,
              unsigned threads, const SiteDone& done, SiteProgress* progress = nullptr,
              std::stop_token stop = {}, StylesheetFiles* sheets = nullptr);

}  // namespace tarvik
