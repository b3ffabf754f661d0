#include "page_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "budgets.h"
#include "careful.h"
#include "chunk_compressor.h"
#include "encoding_sniff.h"
#include "line_compressor.h"
#include "mirror.h"
#include "refusal_scan.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

// Hands the text of standard input to the search for warnings as it is read.
class WarningsWhileRead final : public ReadObserver {
 public:
  explicit WarningsWhileRead(GrowingPageAnalysis& analysis) : analysis_(analysis) {}
  void Grown(std::string_view bytes) override {
    // The UTF-8 mark belongs to no line; until three bytes are in, it is not known whether
    // they start with it, and a text so short is not searched yet anyway.
    if (bytes.size() < kUtf8Mark.size()) return;
    analysis_.Grow(bytes.starts_with(kUtf8Mark) ? bytes.substr(kUtf8Mark.size()) : bytes);
  }
  void Failed() override { analysis_.Stop(); }

 private:
  GrowingPageAnalysis& analysis_;
};

std::string_view Refusal(const LineBuffer& memo1, WorkerPool& pool) {
  if (const PageEncoding wide = SniffEncoding(memo1.Bytes()); wide != PageEncoding::kBytes) {
    return wide == PageEncoding::kUtf16 ? kUtf16 : kUtf32;
  }
  // Neither literal holds a line break or a byte of the UTF-8 mark, so searching the bytes
  // finds exactly what searching each line would. A large page is searched on the pool.
  const RefusalMarks marks = ScanRefusalMarks(memo1.Bytes(), pool);
  if (marks.ravelcoded) return kRavelcoded;
  if (marks.compressed) return kAlreadyCompressed;
  return {};
}

// A failure that names no file, as a thread that could not start or memory that ran out,
// told as the page's, so that a run over many names the page it ended.
[[noreturn]] void RethrowForPage(const PageSource& source) {
  const auto* page = std::get_if<FilePage>(&source);
  const std::string name = page != nullptr ? page->path : "standard input";
  const auto named = [&](const std::exception& error) {
    const std::string reason = FailureReason(error);
    return FileError("Cannot compress \"" + name + "\": " + reason, name, reason);
  };
  try {
    throw;
  } catch (const std::bad_alloc& error) {
    throw named(error);
  } catch (const ThreadError& error) {
    throw named(error);
  }
}

constexpr std::string_view kCouldNotSearch = "could not look for warnings: ";

}  // namespace

double PercentSaved(std::uint64_t original, std::uint64_t compressed) {
  if (original == 0) return 0;
  return (static_cast<double>(original) - static_cast<double>(compressed)) /
         static_cast<double>(original) * 100.0;
}

struct PageRun::Staged {
  // What the output replaces, as read; its backup's hash may be worked out from it until the
  // backup is recorded, so it outlives the backups.
  std::string replaced;
  // The page's backup, then that of what the output replaces, each either new or, once on
  // disk, durable: nothing is replaced while one is new.
  std::deque<NewBackup> backups;
  std::vector<DurableBackup> durable;
  std::optional<Replacement> output;
  // The page's stamp as it was read, when the output replaces it.
  std::optional<FileStamp> page_stamp;

  // Records the backups' lines once the page's bytes are known to be whole: a page that was
  // cut short while it was read has zeros where its bytes were, so its backups go, whatever
  // files they are, rather than stand as its newest. Throws FileError.
  void RecordBackups(const LineBuffer& memo1) {
    for (NewBackup& backup : backups) backup.AwaitHash();
    try {
      memo1.CheckWhole();
    } catch (const FileError& cut_short) {
      const std::string also = DiscardNew();
      if (!also.empty()) throw FileError(std::string(cut_short.what()) + "; " + also);
      throw;
    }
    for (NewBackup& backup : backups) backup.Record();
  }
  // Discards the backups not yet durable, as those of a page cut short; returns what could
  // not be discarded, or "".
  std::string DiscardNew() {
    std::string failures;
    for (NewBackup& backup : backups) {
      try {
        backup.Discard();
      } catch (const FileError& error) {
        failures += (failures.empty() ? "" : "; ") + std::string(error.what());
      }
    }
    backups.clear();
    return failures;
  }
  // Each backup becomes durable as its flush succeeds; one whose flush fails stays new.
  void MakeBackupsDurable() {
    while (!backups.empty()) {
      durable.push_back(std::move(backups.front()).Flush());
      backups.pop_front();
    }
  }
  void Synced(const SyncedFileSystems& synced) {
    for (NewBackup& backup : backups) durable.push_back(std::move(backup).Synced(synced));
    backups.clear();
  }
  // Takes the backups back, since the page and the output stay as they are.
  void Withdraw() {
    for (NewBackup& backup : backups) backup.Withdraw();
    for (DurableBackup& backup : durable) backup.Withdraw();
    backups.clear();
    durable.clear();
  }
};

PageRun::PageRun(BackupFolder* backups, WorkerPool& pool, PathCache* paths, StylesheetFiles* sheets)
    : backups_(backups), pool_(&pool), paths_(paths), sheets_(sheets) {}

void PageRun::LinkSheets(const PageSource& source) {
  const FilePage* page = std::get_if<FilePage>(&source);
  // Standard input has no folder to find the sheets it links in.
  if (page == nullptr) {
    linked_ = {};
    return;
  }
  StylesheetFiles* files = sheets_;
  if (files == nullptr) {
    // A sheet may have changed since the last run of the page: it is read again.
    own_sheets_ = std::make_unique<StylesheetFiles>();
    files = own_sheets_.get();
  }
  linked_ = {std::filesystem::path(page->path).parent_path().string(), files};
}
PageRun::PageRun(PageRun&&) noexcept = default;

PageRun::~PageRun() {
  // Dropped before its page was replaced: a failure whose report has gone out already.
  if (staged_) {
    try {
      staged_->Withdraw();
    } catch (const FileError&) {
    }
  }
}

void PageRun::Abandon() {
  if (!staged_) return;
  const std::unique_ptr<Staged> staged = std::move(staged_);
  staged->Withdraw();
}

void PageRun::AbandonAfterFailure() { AbandonAfterFailure(nullptr); }

void PageRun::AbandonAfterFailure(const LineBuffer* memo1) {
  std::string also;
  // Whatever ended the run, a backup of a page found cut short meanwhile is no backup of it.
  if (staged_ && memo1 != nullptr) {
    try {
      memo1->CheckWhole();
    } catch (const FileError&) {
      also = staged_->DiscardNew();
    }
  }
  try {
    Abandon();
  } catch (const FileError& error) {
    also += (also.empty() ? "" : "; ") + std::string(error.what());
  }
  if (also.empty()) return;
  // Both are told: the failure that ended the run, and the backup that could not be taken
  // back.
  try {
    throw;
  } catch (const std::exception& error) {
    throw FileError(std::string(error.what()) + "; " + also);
  }
}

struct PageRun::Reading {
  // The search for the warnings of standard input, while it is read.
  std::optional<GrowingPageAnalysis> analysis;
  std::vector<PageWarning> warnings;
  // Or that of a large page beside its compression, which must end before the bytes go.
  std::optional<Beside<std::vector<PageWarning>>> aside;
  // Why a search that only informs found nothing, with kCouldNotSearch in front.
  std::string search_failure;
};

const std::vector<PageWarning>& PageRun::warnings() const {
  static const std::vector<PageWarning> none;
  return reading_ ? reading_->warnings : none;
}

std::optional<RunOutcome> PageRun::Read(const PageSource& source, LineBuffer& memo1,
                                        const PageRules& rules, const RunControl& control) {
  try {
    return ReadPage(source, memo1, rules, control, false);
  } catch (...) {
    RethrowForPage(source);
  }
}

std::optional<RunOutcome> PageRun::ReadPage(const PageSource& source, LineBuffer& memo1,
                                            const PageRules& rules, const RunControl& control,
                                            bool search_aside) {
  RunOutcome outcome;
  memo1.Clear();
  reading_ = std::make_unique<Reading>();
  Reading& reading = *reading_;
  // The search reads the page's bytes, so it ends before they go.
  const auto let_go = [this, &memo1] {
    reading_.reset();
    memo1.Clear();
  };
  const bool wants_warnings =
      rules.rules == Rules::kDefault && (rules.analyse || rules.refuse_warned);
  const FilePage* page = std::get_if<FilePage>(&source);
  WorkerPool& pool = *pool_;
  LinkSheets(source);
  // Standard input is searched for warnings while it is read, as a pipe leaves the run
  // waiting for its bytes: `cat page | qor -` takes 16% less time (bench/README.md).
  if (page != nullptr) {
    memo1.LoadFile(page->path);
  } else if (wants_warnings) {
    reading.analysis.emplace(pool);
    WarningsWhileRead observer(*reading.analysis);
    memo1.LoadDescriptor(0, "standard input", &observer);
  } else {
    memo1.LoadDescriptor(0, "standard input");
  }
  const auto search = [&memo1, &reading, &pool, linked = linked_] {
    return reading.analysis ? reading.analysis->Finish(memo1.Text(), linked)
                            : AnalysePage(memo1.Text(), pool, linked);
  };
  // A page has no line only when it has no text; counting its lines would walk all of it.
  if (memo1.Text().empty()) {
    let_go();
    outcome.status = RunStatus::kEmpty;
    outcome.message = kNothingToCompress;
    return outcome;
  }
  loaded_ = true;
  if (const std::string_view refusal = Refusal(memo1, pool); !refusal.empty()) {
    let_go();
    outcome.status = RunStatus::kRefused;
    outcome.message = refusal;
    return outcome;
  }

  // What the default rules would change is found before anything is written when it decides
  // the run; otherwise a large page is looked at while it is compressed.
  // A search that only informs is no reason to leave the page as it is.
  if (wants_warnings && search_aside && !rules.refuse_warned && !rules.check_only) {
    try {
      if (memo1.Text().size() >= kShareFrom) {
        reading.aside.emplace(pool, search);
      } else {
        reading.warnings = search();
      }
    } catch (const std::exception& error) {
      reading.search_failure = std::string(kCouldNotSearch) + FailureReason(error);
    }
  } else if (wants_warnings) {
    reading.warnings = search();
  } else if (rules.check_only && rules.rules == Rules::kCareful) {
    reading.warnings = CarefulWarnings(memo1.Text(), linked_);
  }
  if (rules.check_only) {
    outcome.original_size = memo1.Bytes().size();
    outcome.warnings = std::move(reading.warnings);
    let_go();
    outcome.status = RunStatus::kChecked;
    return outcome;
  }
  if (!reading.warnings.empty() && rules.refuse_warned) {
    outcome.warnings = std::move(reading.warnings);
    let_go();
    outcome.status = RunStatus::kRefused;
    outcome.message = kChangesWhatItShows;
    return outcome;
  }
  if (control.stop.stop_requested()) {
    let_go();
    outcome.status = RunStatus::kCancelled;
    return outcome;
  }
  return std::nullopt;
}

RunOutcome PageRun::Prepare(const PageSource& source, const PageSink& sink, LineBuffer& memo1,
                            PageRules rules, const RunControl& control) {
  std::optional<RunOutcome> ended;
  try {
    ended = ReadPage(source, memo1, rules, control, true);
  } catch (...) {
    RethrowForPage(source);
  }
  if (ended) return *ended;
  return Compress(source, sink, memo1, rules, control);
}

RunOutcome PageRun::Compress(const PageSource& source, const PageSink& sink, LineBuffer& memo1,
                             const PageRules& rules, const RunControl& control) {
  try {
    return CompressPage(source, sink, memo1, rules, control);
  } catch (...) {
    RethrowForPage(source);
  }
}

RunOutcome PageRun::CompressPage(const PageSource& source, const PageSink& sink, LineBuffer& memo1,
                                 const PageRules& rules, const RunControl& control) {
  RunOutcome outcome;
  const FilePage* page = std::get_if<FilePage>(&source);
  std::optional<Beside<std::vector<PageWarning>>>* aside = nullptr;
  if (reading_) {
    outcome.warnings = std::move(reading_->warnings);
    outcome.search_failure = std::move(reading_->search_failure);
    if (reading_->aside) aside = &reading_->aside;
  }
  const auto report = [&control](Stage stage, std::uint64_t done, std::uint64_t total) {
    if (control.progress) control.progress(stage, done, total);
  };
  // Thrown where a stop is looked for, and caught below.
  struct Stopped {};
  const auto look_for_stop = [&control] {
    if (control.stop.stop_requested()) throw Stopped{};
  };

  try {
    look_for_stop();
    staged_ = std::make_unique<Staged>();
    std::optional<OutputTarget> target;
    std::string page_path;             // of a page that is backed up
    std::optional<timespec> modified;  // to give the result
    bool page_in_place = false;
    bool keep_replaced = false;
    if (const auto* file = std::get_if<FileOutput>(&sink)) {
      outcome.output_path = AbsolutePath(file->path, paths_);
      target = ResolveOutput(file->path);
      const bool replaces = target->kind == OutputTarget::kRegular && target->exists;
      const bool in_place = replaces && page != nullptr && target->device == memo1.device() &&
                            target->inode == memo1.inode();
      if (page != nullptr) {
        // A page written in place that was reached through no link is no link itself.
        const bool itself = page->path == file->path && !target->link;
        page_path = PagePath(page->path, !itself, paths_);
        page_in_place = in_place;
      }
      keep_replaced = file->keep_replaced && replaces && !in_place;
    } else if (const auto* mirrored = std::get_if<MirroredOutput>(&sink)) {
      outcome.output_path = AbsolutePath(mirrored->path, paths_);
      MakeMirroredFolder(mirrored->tree, FolderOf(mirrored->path));
      struct stat st;
      if (::lstat(mirrored->path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Renamed over, as a new file: the link may be a site's link copied there before.
        target = OutputTarget{OutputTarget::kRegular, mirrored->path};
      } else {
        target = ResolveOutput(mirrored->path);
      }
      if (page != nullptr) modified = OutputTime(memo1.stamp().modified);
    }
    const bool streams = std::holds_alternative<StandardOutput>(sink) ||
                         (target.has_value() && target->kind != OutputTarget::kRegular);
    // A run that may be stopped keeps its backup only once the page is compressed: keeping
    // one may renumber an older backup, which withdrawing it does not undo. Otherwise the
    // backup comes first, so that a large page is hashed while it is compressed.
    const bool may_stop = control.stop.stop_possible() && !streams;

    outcome.original_size = memo1.Bytes().size();

    // Where the compressed text goes as it comes. The result is made before the backup is
    // kept, so that an output that cannot be made leaves no backup behind.
    std::function<void(std::string_view)> write = [](std::string_view) {};
    int stream = -1;
    bool own_stream = false;  // a descriptor behind /dev/fd/N is the caller's to close
    const auto close_stream = [&] {
      if (own_stream && ::close(std::exchange(stream, -1)) != 0 && errno != EINTR) {
        ThrowFileError("write", "", outcome.output_path, errno);
      }
      own_stream = false;
    };
    if (std::holds_alternative<StandardOutput>(sink)) {
      write = [](std::string_view bytes) { WriteDescriptor(1, bytes, "standard output"); };
    } else if (target.has_value() && target->kind == OutputTarget::kRegular) {
      staged_->output.emplace(*target, "", outcome.output_path);
      write = [this](std::string_view bytes) { staged_->output->Write(bytes); };
    }
    const auto keep_backups = [&] {
      report(Stage::kBackup, 0, outcome.original_size);
      if (!page_path.empty()) {
        outcome.backup_path =
            staged_->backups
                .emplace_back(backups_->Keep(page_path, memo1.Bytes(), BackupReason::kCompress,
                                             page_in_place,
                                             page_in_place ? &memo1.stamp() : nullptr, pool_))
                .path();
        if (page_in_place) staged_->page_stamp = memo1.stamp();
      }
      if (keep_replaced) {
        // It goes by a rename, so its own file can take the backup's name.
        staged_->replaced = ReadFile(target->path);
        outcome.replaced_backup_path =
            staged_->backups
                .emplace_back(backups_->Keep(PagePath(outcome.output_path), staged_->replaced,
                                             BackupReason::kReplace, true, nullptr, pool_))
                .path();
      }
      report(Stage::kBackup, outcome.original_size, outcome.original_size);
    };
    if (!may_stop) {
      look_for_stop();
      keep_backups();
    }
    if (streams) {
      // A stream cannot take its bytes back: none goes to it from a page already found cut
      // short, nor before the backup is safe.
      staged_->RecordBackups(memo1);
      staged_->MakeBackupsDurable();
    }
    if (target.has_value() && target->kind != OutputTarget::kRegular) {
      // A FIFO, a device or a descriptor takes the bytes as they come.
      own_stream = target->kind != OutputTarget::kDescriptor;
      stream = own_stream ? ::open(target->path.c_str(), O_WRONLY | O_CLOEXEC) : target->fd;
      if (stream < 0) {
        own_stream = false;
        ThrowFileError("write", "", outcome.output_path, errno);
      }
      write = [&](std::string_view bytes) { WriteDescriptor(stream, bytes, outcome.output_path); };
    }

    // The page's mark stays in front of the marker, so the page reads as it did.
    const std::string_view mark = memo1.Mark();
    const std::string_view text = memo1.Text();
    // Progress is told once a chunk, by the bytes of the text taken and of the result
    // written.
    const bool follows = may_stop || control.progress;
    const AfterChunk after_chunk = [&](std::uint64_t done, std::uint64_t written) {
      report(Stage::kCompress, done, text.size());
      report(Stage::kWrite, mark.size() + written, outcome.original_size);
      if (may_stop) look_for_stop();
    };
    try {
      write(mark);
      if (rules.rules == Rules::kCareful) {
        outcome.compressed_size =
            mark.size() + CompressCarefully(text, write, follows ? &after_chunk : nullptr, linked_,
                                            &outcome.warnings);
      } else {
        outcome.compressed_size =
            mark.size() + CompressText(text, *pool_, write, follows ? &after_chunk : nullptr);
      }
      close_stream();
    } catch (...) {
      if (own_stream) ::close(stream);
      throw;
    }
    if (may_stop) {
      look_for_stop();
      keep_backups();
    }
    if (staged_->output && modified) staged_->output->SetModified(*modified);
    if (staged_->output) staged_->output->StartWriteback();
    if (aside != nullptr) {
      try {
        outcome.warnings = (*aside)->Get();
      } catch (const std::exception& error) {
        outcome.search_failure = std::string(kCouldNotSearch) + FailureReason(error);
      }
    }
    aside = nullptr;
    reading_.reset();
    // Only a page read whole has its backups recorded. One cut short while it streamed
    // cannot be called back, but its run still fails.
    staged_->RecordBackups(memo1);
    outcome.status = RunStatus::kCompressed;
    memo1.Clear();
    return outcome;
  } catch (const Stopped&) {
    if (aside != nullptr) aside->reset();  // it reads the page
    Abandon();
    memo1.Clear();
    reading_.reset();
    RunOutcome cancelled;
    cancelled.status = RunStatus::kCancelled;
    cancelled.original_size = outcome.original_size;
    return cancelled;
  } catch (...) {
    if (aside != nullptr) aside->reset();  // it reads the page
    AbandonAfterFailure(&memo1);
    memo1.Clear();
    reading_.reset();
    throw;
  }
}

void PageRun::Flush() {
  if (!staged_) return;
  if (staged_->output) staged_->output->Flush();
  staged_->MakeBackupsDurable();
}

void PageRun::Synced(const SyncedFileSystems& synced) {
  if (staged_) staged_->Synced(synced);
}

std::string PageRun::OutputFolder() const {
  return staged_ && staged_->output ? staged_->output->folder() : "";
}

std::string PageRun::Commit() {
  if (!staged_ || !staged_->output) return "";
  // Only durable backups let the page, or what the output replaces, be replaced.
  if (!staged_->backups.empty()) Flush();
  if (staged_->page_stamp) {
    // A page changed since it was read would lose that change to the old text's result.
    struct stat st;
    const std::string& page = staged_->output->target();
    if (::stat(page.c_str(), &st) != 0 || !(StampOf(st) == *staged_->page_stamp)) {
      ThrowFileError("compress", "", page,
                     std::string_view("It was changed while it was compressed, and is left as "
                                      "it is"));
    }
  }
  staged_->output->Commit();
  std::string folder = staged_->output->folder();
  // What it replaced is in its durable backups, which are kept.
  staged_.reset();
  return folder;
}

}  // namespace tarvik
