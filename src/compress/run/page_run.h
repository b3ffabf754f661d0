#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup.h"
#include "file_io.h"
#include "line_buffer.h"
#include "page_analysis.h"
#include "stylesheet_files.h"
#include "worker_pool.h"

namespace tarvik {

inline constexpr std::string_view kNothingToCompress = "No HTML code to compress.";
inline constexpr std::string_view kRavelcoded = "Unable to compress a Ravelcoded file.";
inline constexpr std::string_view kAlreadyCompressed = "This file is already compressed.";
inline constexpr std::string_view kUtf16 = "Unable to compress a UTF-16 file.";
inline constexpr std::string_view kUtf32 = "Unable to compress a UTF-32 file.";

// A page refused because it has warnings, when the user asked for that.
inline constexpr std::string_view kChangesWhatItShows =
    "Not compressed: joining its lines would change what it shows.";

// Where a run's page comes from.
struct FilePage {
  std::string path;
};
struct StandardInput {};
using PageSource = std::variant<FilePage, StandardInput>;

// Where a run's result goes. A page read from a file and written to a FileOutput, over
// itself or elsewhere, is backed up first; the other sinks leave the page alone.
struct FileOutput {
  std::string path;
  // Also keep the regular file that the output replaces, when it is not the page, as a
  // backup of its own: whoever agreed to replace it did not agree to lose it.
  bool keep_replaced = false;
};
// A file in a tree that mirrors the page's; its folders are made as needed. A link at its
// path or on the way from the tree to it is replaced, not written through, and a page's
// result takes the page's modification time (see mirror.h).
struct MirroredOutput {
  std::string path;
  // The tree, as its user named it; "" to make all the folders on the way as MakeFolders.
  std::string tree;
  // In a run over many (RunPages): a page that is not compressed (compressed already,
  // empty, refused, or held back for its warnings) is copied there as it is, so that the
  // tree holds the whole site.
  bool copy_refused = false;
};
struct StandardOutput {};
// A dry run: compressed in memory, written nowhere.
struct NoOutput {};
using PageSink = std::variant<FileOutput, MirroredOutput, StandardOutput, NoOutput>;

// How a page's lines are cleaned and joined.
enum class Rules {
  kDefault,  // CleanLine and JoinPrefix, whatever the page holds
  kCareful,  // CompressCarefully: <pre>, scripts, styles and the like kept as they work
};

// The rules of one page's run.
struct PageRules {
  Rules rules = Rules::kDefault;
  // Refuse a page that the default rules would change (see AnalysePage), instead of warning.
  bool refuse_warned = false;
  // Look for what the default rules would change at all; a run that tells nobody can skip
  // the pass over the page.
  bool analyse = true;
  // Only read, check and search the page (see analyse); compress nothing, write nothing.
  bool check_only = false;
};

enum class RunStatus {
  kCompressed,
  kEmpty,      // nothing to compress; nothing written
  kRefused,    // UTF-16, Ravelcoded or compressed already; nothing written
  kFailed,     // a file could not be read or written; the page is as it was
  kCancelled,  // the user chose not to compress the page, or stopped its run; nothing written
  kChecked,    // read, checked and searched for warnings only, as asked; nothing written
  kCopied,     // a site's other file or link put as it is in a mirrored tree
  kUpToDate,   // the output in a mirrored tree was current (IsCurrentOutput); left alone
};

// What a run did, as the user is told it.
struct RunOutcome {
  RunStatus status = RunStatus::kFailed;
  // The message of an empty or refused page, or the failure's, naming file and reason.
  std::string message;
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;
  // The absolute output path, "" for standard output or a dry run.
  std::string output_path;
  // The backup that was kept, "" when none was; numbered since when what the output
  // replaces has the same base name and was kept after it.
  std::string backup_path;
  // The backup of the file that the output replaced, "" when none was kept.
  std::string replaced_backup_path;
  // What the default rules change in how the page shows; under the careful rules, only what
  // they cannot keep for sure (WarningKind::kCssUnreadSelector).
  std::vector<PageWarning> warnings;
  // Why the warnings of a page compressed all the same are not known, when the search for
  // them only informed and failed: "could not look for warnings: out of memory".
  std::string search_failure;

  // Whether the page was refused for carrying the marker of a compressed page already.
  bool AlreadyCompressed() const {
    return status == RunStatus::kRefused && message == kAlreadyCompressed;
  }
};

// How much of `original` bytes a result of `compressed` bytes saves, in percent:
// (original - compressed) / original * 100, negative when the result grew, 0 when there was
// nothing. PercentSaved(200, 50) == 75.
double PercentSaved(std::uint64_t original, std::uint64_t compressed);

// The stages of a run, as its progress tells them, in the order they end.
enum class Stage {
  kCompress,  // the page's text cleaned and joined: `done` of its `total` bytes
  kWrite,     // the result written aside: `done` bytes of it, against the page's size as
              // `total`, which a compressed page stays below
  kBackup,    // the page kept in the backup folder: `done` of its `total` bytes
};

// Told on the run's own thread, a few times a megabyte at most.
using ProgressReport = std::function<void(Stage stage, std::uint64_t done, std::uint64_t total)>;

// How whoever started a run on a thread of its own follows it and stops it.
struct RunControl {
  // Once a stop is requested, the run ends at its next look: between chunks of the page, or
  // just before its backup is kept, with kCancelled and the page, the output and the backup
  // folder as they were. From the backup on it goes to its end: keeping a backup may have
  // renumbered an older one, which no withdrawal puts back. A run whose output is a stream
  // (a FIFO, a device, standard output) looks only before its first byte goes.
  std::stop_token stop;
  ProgressReport progress;  // may be empty
};

// One page through the run, in three steps, so that many pages can share the flushes to
// disk: Prepare reads and checks the page, keeps its backup, compresses it and writes the
// result aside; Flush puts the backup and the result on disk; Commit puts the result in
// place. It tells of its progress through a RunControl and of its end by its RunOutcome;
// whoever started it shows them.
class PageRun {
 public:
  // Whatever the page's run does at once, it does on the threads of `pool`, which outlives
  // it. `paths`, when given, keeps what is worked out about paths for a run of many.
  // A thread that cannot be started or memory that runs out ends the run with a FileError
  // naming the page: "Cannot compress \"page.html\": cannot start a thread: Resource
  // temporarily unavailable". `sheets`, when given, holds the style sheets that pages link
  // for a run of many, so that each is read once; without it, each run of the page reads
  // them afresh.
  PageRun(BackupFolder* backups, WorkerPool& pool, PathCache* paths = nullptr,
          StylesheetFiles* sheets = nullptr);
  PageRun(PageRun&&) noexcept;
  ~PageRun();

  // Runs the page up to its staged result. An empty or refused page ends here, its outcome
  // saying why. A large page is searched for warnings while it is compressed, when they
  // decide nothing. Throws FileError; the page is then as it was.
  RunOutcome Prepare(const PageSource& source, const PageSink& sink, LineBuffer& memo1,
                     PageRules rules = {}, const RunControl& control = {});
  // Prepare in two steps, so that a question about the page's warnings can be asked between
  // them, and each may run on a thread of its own.
  // Read loads and checks the page and finds its warnings when the rules look for them. It
  // returns the outcome of a page that ends here (empty, refused, checked, or stopped
  // through `control`), or nothing when Compress may go on. Throws FileError.
  std::optional<RunOutcome> Read(const PageSource& source, LineBuffer& memo1,
                                 const PageRules& rules, const RunControl& control = {});
  // What the default rules would change in how the page that Read took shows.
  const std::vector<PageWarning>& warnings() const;
  // The rest of Prepare for the page that Read took from `source`, by `rules`. Throws
  // FileError; the page is then as it was.
  RunOutcome Compress(const PageSource& source, const PageSink& sink, LineBuffer& memo1,
                      const PageRules& rules, const RunControl& control = {});
  // Whether Prepare found lines in the page, before any check refused it.
  bool loaded() const { return loaded_; }
  // Puts the backup and the staged result on disk. Throws FileError.
  void Flush();
  // Flush for a page whose file systems were synced since Prepare.
  void Synced(const SyncedFileSystems& synced);
  // The folder the staged result will be put in, or "" when there is none.
  std::string OutputFolder() const;
  // Replaces the output by the result, once Flush has made the backup durable; returns the
  // folder whose names changed and need flushing, or "". A page changed since Prepare read
  // it is not replaced. Throws FileError.
  std::string Commit();
  // Drops a run whose page is not to be replaced after all: its backup is taken back (see
  // NewBackup::Withdraw). Dropping the run does the same, telling nobody when that fails.
  // Throws FileError.
  void Abandon();
  // Abandon, from within a handler of the failure that ends the run; a failure to take the
  // backup back is then thrown along with that one.
  void AbandonAfterFailure();

 private:
  struct Reading;
  struct Staged;
  // Read, which may leave the search for warnings of a large page running beside the
  // compression when nobody is asked about them.
  std::optional<RunOutcome> ReadPage(const PageSource& source, LineBuffer& memo1,
                                     const PageRules& rules, const RunControl& control,
                                     bool search_aside);
  RunOutcome CompressPage(const PageSource& source, const PageSink& sink, LineBuffer& memo1,
                          const PageRules& rules, const RunControl& control);
  // AbandonAfterFailure, discarding the backups of `memo1`'s page when it was cut short.
  void AbandonAfterFailure(const LineBuffer* memo1);
  // Where the linked sheets of the page that ReadPage took are found.
  void LinkSheets(const PageSource& source);
  BackupFolder* backups_;
  WorkerPool* pool_;
  PathCache* paths_;
  StylesheetFiles* sheets_;
  std::unique_ptr<StylesheetFiles> own_sheets_;
  LinkedSheets linked_;
  bool loaded_ = false;
  std::unique_ptr<Reading> reading_;
  std::unique_ptr<Staged> staged_;
};

}  // namespace tarvik
