#pragma once

// What a run over pages and folders is asked to do, turned into its jobs for RunPages, and
// what it did, counted: the one path from a request to the pages that qor and the window
// both take, so that a site goes the same way, page for page, from either.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "site_run.h"

namespace tarvik {

// A run over pages and folders, as qor's options or the window's choices ask for it.
struct SiteRequest {
  // Pages and folders; "-" for standard input.
  std::vector<std::string> paths;
  // One page's output: a file, or "-" for standard output.
  std::optional<std::string> output;
  // The mirrored tree the results go to, instead of over the pages.
  std::optional<std::string> output_dir;
  // With output_dir, only the pages' results, none of the folder's other files.
  bool pages_only = false;
  WalkFilter walk;
  bool dry_run = false;  // compress in memory, write nothing
  bool check = false;    // only search for warnings
  bool plain = false;    // the usual rules
  bool strict = false;   // the usual rules, refusing a page they would change
  // Warnings are told to nobody, so the search for them may be skipped...
  bool quiet = false;
  // ...unless they are wanted all the same, as qor's --json wants them.
  bool json = false;
};

// How a mirrored tree meets one of a run's paths (see ClashOfMirror).
struct FoundClash {
  MirrorClash clash = MirrorClash::kNone;
  std::string path;  // as the request names it
};

// The first of `paths` that writing the mirrored tree `tree` (as named) would write over or
// among, before anything is read or written; nothing when none does, or when the tree cannot
// be looked at (the run then tells why it cannot be made). Paths that cannot be read, and
// "-", are told of in their turn.
std::optional<FoundClash> FindMirrorClash(const std::string& tree,
                                          const std::vector<std::string>& paths);

// A batch of pages holds a few files open each until its pages are replaced, so that more of
// them in a batch means fewer flushes for a site: raises the soft limit of open files to
// the hard one, up to 65,536, as a program over many pages does once at its start.
void RaiseOpenFileLimit();

// The request's pages one at a time, folders walked as the run goes, so that a site of any
// size costs the same memory. A path that gives no page leaves a line to tell in its place
// among the pages' lines.
class SiteJobs {
 public:
  enum class Severity {
    kWarning,  // told, and the run is as good as without it
    kRefused,  // like a refused page
    kError,    // like a failed page
  };
  // What a path that gave no job, or an entry skipped, leaves to be told: "site: no .htm or
  // .html page below it".
  struct Skipped {
    std::size_t before_job;  // told before the line of this job
    std::string message;
    Severity severity;
  };

  explicit SiteJobs(SiteRequest request);

  // The next job, or nothing once every path was taken.
  std::optional<SiteJob> Next();

  // Whether a path was a folder, so that the run gets a summary whatever it found there.
  bool walked_folder() const { return walked_folder_; }

  // Whether the next job that is done, in the order they were given, is of a page named
  // itself rather than found below a folder; taken once per job.
  bool TakeNamed();

  // The lines of paths skipped before the job numbered `job` was given, taken once each.
  template <typename Tell>
  void TakeSkippedBefore(std::size_t job, Tell&& tell) {
    while (next_skipped_ < skipped_.size() && skipped_[next_skipped_].before_job <= job) {
      tell(skipped_[next_skipped_++]);
    }
  }

  const SiteRequest& request() const { return request_; }

 private:
  // Whether a folder's other files and links go to the output folder too.
  bool copies() const;
  std::optional<SiteJob> Entry(const SiteEntry& entry);
  std::optional<SiteJob> Page(const std::string& page, bool in_folder);
  bool Claim(const std::string& name, const std::string& shown);
  PageRules Rules() const;
  void Skip(std::string message, Severity severity);

  SiteRequest request_;
  std::size_t next_path_ = 0;
  std::optional<SiteWalker> walker_;
  std::string folder_;
  std::vector<std::string> folders_;  // by path, "" for one that is no folder
  // The outputs claimed so far, by name below the output folder, with the path that
  // claimed each.
  std::unordered_map<std::string, std::size_t> claims_;
  bool found_in_folder_ = false;
  bool walked_folder_ = false;
  std::size_t issued_ = 0;
  std::vector<Skipped> skipped_;  // only paths and entries that gave no job
  std::deque<bool> named_;        // of the jobs given and not yet done
  std::size_t next_skipped_ = 0;
};

// `percent` with one decimal, as a run's lines show what it saved: "32.1".
std::string PercentText(double percent);

// What a run over many pages did, counted for its summary.
struct SiteSummary {
  std::size_t jobs = 0, pages = 0, compressed = 0, already = 0, refused = 0, held_back = 0,
              failed = 0, warned = 0, copied = 0, current = 0, cancelled = 0;
  std::uint64_t original = 0, result = 0;

  // Counts what became of `job`.
  void Add(const SiteJob& job, const RunOutcome& outcome);
  // Counts a skipped path or entry.
  void Add(const SiteJobs::Skipped& skipped);

  // The summary line: "3 pages: 2 compressed, 1,200 -> 800 bytes (33.3% saved), 1 already
  // compressed", or with `check` "3 pages checked, 1 with warnings".
  std::string Line(bool check) const;
};

}  // namespace tarvik
