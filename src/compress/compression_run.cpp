#include "compression_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "careful.h"
#include "chunk_compressor.h"
#include "line_compressor.h"
#include "mirror.h"
#include "refusal_scan.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

// A bar's position x / divisor for a growing x, worked out only when it changes, so that
// a page of millions of lines costs a few hundred divisions and window calls. A divisor
// of 0 never moves the bar.
class BarSteps {
 public:
  explicit BarSteps(std::uint64_t divisor) : divisor_(divisor) {}

  // Whether the position for x differs from the last one given; position() then has it.
  bool Advance(std::uint64_t x) {
    if (divisor_ == 0 || x < next_) return false;
    position_ = x / divisor_;
    next_ = (position_ + 1) * divisor_;
    return true;
  }
  std::int64_t position() const { return static_cast<std::int64_t>(position_); }

 private:
  std::uint64_t divisor_;
  std::uint64_t next_ = 0;
  std::uint64_t position_ = 0;
};

// Pages from this size on are looked at for warnings while they are compressed.
constexpr std::size_t kAnalyseAside = std::size_t{4} << 20;

bool OpensWithUtf16Mark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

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

std::string_view Refusal(const LineBuffer& memo1, unsigned threads) {
  if (OpensWithUtf16Mark(memo1.Bytes())) return kUtf16;
  // Neither literal holds a line break or a byte of the UTF-8 mark, so searching the bytes
  // finds exactly what searching each line would. A large page is searched on all cores.
  const RefusalMarks marks = ScanRefusalMarks(memo1.Bytes(), threads);
  if (marks.ravelcoded) return kRavelcoded;
  if (marks.compressed) return kAlreadyCompressed;
  return {};
}

void ReturnWindowToUse(RunWindow& window, LineBuffer& memo1) {
  window.SetBusyPointer(false);
  memo1.Clear();
  window.SetProgress(Bar::ProgressBar1, 0);
  window.SetProgress(Bar::ProgressBar2, 0);
  window.SetProgress(Bar::ProgressBar3, 0);
  window.SetWindowEnabled(true);
}

}  // namespace

double RunOutcome::PercentSaved() const {
  return (static_cast<double>(original_size) - static_cast<double>(compressed_size)) /
         static_cast<double>(original_size) * 100.0;
}

struct PageRun::Staged {
  // What the output replaces, as read; its backup's hash may be worked out from it until the
  // backup is recorded, so it outlives the backups.
  std::string replaced;
  // The page's backup, then that of what the output replaces.
  std::vector<NewBackup> backups;
  std::vector<DurableBackup> durable;
  std::optional<Replacement> output;
  // The page's stamp as it was read, when the output replaces it.
  std::optional<FileStamp> page_stamp;

  void MakeBackupsDurable() {
    for (NewBackup& backup : backups) durable.push_back(std::move(backup).Flush());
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

PageRun::PageRun(RunWindow& window, BackupFolder* backups, PathCache* paths)
    : window_(&window), backups_(backups), paths_(paths) {}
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

void PageRun::AbandonAfterFailure() {
  std::string also;
  try {
    Abandon();
  } catch (const FileError& error) {
    also = error.what();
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

RunOutcome PageRun::Prepare(const PageSource& source, const PageSink& sink, LineBuffer& memo1,
                            PageRules rules) {
  RunWindow& window = *window_;
  RunOutcome outcome;
  memo1.Clear();
  const bool wants_warnings =
      rules.rules == Rules::kDefault && (rules.analyse || rules.refuse_warned);
  const FilePage* page = std::get_if<FilePage>(&source);
  const unsigned threads = rules.threads != 0 ? rules.threads : CoreCount();
  // Standard input is searched for warnings while it is read, as a pipe leaves the run
  // waiting for its bytes; the search must end before the bytes go.
  std::optional<GrowingPageAnalysis> analysis;
  if (page != nullptr) {
    memo1.LoadFile(page->path);
  } else if (wants_warnings) {
    analysis.emplace(threads);
    WarningsWhileRead observer(*analysis);
    memo1.LoadDescriptor(0, "standard input", &observer);
  } else {
    memo1.LoadDescriptor(0, "standard input");
  }
  const auto search = [&memo1, &analysis, threads] {
    return analysis ? analysis->Finish(memo1.Text()) : AnalysePage(memo1.Text(), threads);
  };
  // A page has no line only when it has no text; counting its lines would walk all of it.
  if (memo1.Text().empty()) {
    analysis.reset();
    outcome.status = RunStatus::kEmpty;
    outcome.message = kNothingToCompress;
    window.ShowMessage(outcome.message);
    return outcome;
  }
  loaded_ = true;
  if (const std::string_view refusal = Refusal(memo1, threads); !refusal.empty()) {
    analysis.reset();
    memo1.Clear();
    outcome.status = RunStatus::kRefused;
    outcome.message = refusal;
    window.ShowMessage(outcome.message);
    return outcome;
  }

  // What the default rules would change is found before anything is written when it decides
  // the run; otherwise a large page is looked at while it is compressed.
  std::future<std::vector<PageWarning>> warnings;
  if (wants_warnings) {
    if (rules.refuse_warned || rules.check_only || window.AsksAboutWarnings() ||
        memo1.Text().size() < kAnalyseAside) {
      outcome.warnings = search();
    } else {
      warnings = std::async(std::launch::async, search);
    }
  }
  if (rules.check_only) {
    outcome.original_size = memo1.Bytes().size();
    memo1.Clear();
    outcome.status = RunStatus::kChecked;
    return outcome;
  }
  if (!outcome.warnings.empty() && rules.refuse_warned) {
    memo1.Clear();
    outcome.status = RunStatus::kRefused;
    outcome.message = kChangesWhatItShows;
    return outcome;
  }
  if (!outcome.warnings.empty() && window.AsksAboutWarnings()) {
    switch (window.AskAboutWarnings(outcome.warnings)) {
      case WarningAnswer::kCompressAnyway:
        break;
      case WarningAnswer::kKeepThem:
        rules.rules = Rules::kCareful;
        break;
      case WarningAnswer::kCancel:
        memo1.Clear();
        outcome.status = RunStatus::kCancelled;
        return outcome;
    }
  }

  try {
    window.SetBusyPointer(true);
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

    outcome.original_size = memo1.Bytes().size();
    window.ShowSheet(Sheet::TabSheet2);
    window.SetWindowEnabled(false);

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
      write = [](std::string_view piece) { WriteDescriptor(1, piece, "standard output"); };
    } else if (target.has_value() && target->kind == OutputTarget::kRegular) {
      staged_->output.emplace(*target, "", outcome.output_path);
      write = [this](std::string_view piece) { staged_->output->Write(piece); };
    }
    if (!page_path.empty()) {
      outcome.backup_path =
          staged_->backups
              .emplace_back(backups_->Keep(page_path, memo1.Bytes(), BackupReason::kCompress,
                                           page_in_place, page_in_place ? &memo1.stamp() : nullptr))
              .path();
      if (page_in_place) staged_->page_stamp = memo1.stamp();
    }
    if (keep_replaced) {
      // It goes by a rename, so its own file can take the backup's name.
      staged_->replaced = ReadFile(target->path);
      outcome.replaced_backup_path =
          staged_->backups
              .emplace_back(backups_->Keep(PagePath(outcome.output_path), staged_->replaced,
                                           BackupReason::kReplace, true))
              .path();
    }
    if (target.has_value() && target->kind != OutputTarget::kRegular) {
      // A FIFO, a device or a descriptor takes the bytes as they come, so the backup must be
      // safe before the first of them.
      staged_->MakeBackupsDurable();
      own_stream = target->kind != OutputTarget::kDescriptor;
      stream = own_stream ? ::open(target->path.c_str(), O_WRONLY | O_CLOEXEC) : target->fd;
      if (stream < 0) {
        own_stream = false;
        ThrowFileError("write", "", outcome.output_path, errno);
      }
      write = [&](std::string_view piece) { WriteDescriptor(stream, piece, outcome.output_path); };
    }

    BarSteps total(outcome.original_size / 100);
    std::optional<BarSteps> lines;
    BeforeLine before_line = [&](std::size_t i, std::uint64_t so_far) {
      if (so_far != 0 && total.Advance(so_far)) {
        window.SetProgress(Bar::ProgressBar1, total.position());
      }
      if (lines->Advance(i)) window.SetProgress(Bar::ProgressBar2, lines->position());
    };
    if (window.ShowsProgress()) lines.emplace(memo1.Count() / 100);
    // The page's mark stays in front of the marker, so the page reads as it did.
    const std::string_view mark = memo1.Mark();
    try {
      write(mark);
      if (rules.rules == Rules::kCareful) {
        outcome.compressed_size =
            mark.size() + CompressCarefully(memo1.Text(), write, lines ? &before_line : nullptr);
      } else {
        outcome.compressed_size = mark.size() + CompressText(memo1.Text(), threads, write,
                                                             lines ? &before_line : nullptr);
      }
      close_stream();
    } catch (...) {
      if (own_stream) ::close(stream);
      throw;
    }
    for (int position = 1; position <= 100; ++position) {
      window.SetProgress(Bar::ProgressBar3, position);
    }
    if (staged_->output && modified) staged_->output->SetModified(*modified);
    if (staged_->output) staged_->output->StartWriteback();
    if (warnings.valid()) outcome.warnings = warnings.get();
    memo1.CheckWhole();
    for (NewBackup& backup : staged_->backups) backup.Record();
    outcome.status = RunStatus::kCompressed;
    memo1.Clear();
    return outcome;
  } catch (...) {
    if (warnings.valid()) warnings.wait();  // it reads the page
    AbandonAfterFailure();
    ReturnWindowToUse(window, memo1);
    throw;
  }
}

void PageRun::Flush() {
  if (!staged_) return;
  if (staged_->output) staged_->output->Flush();
  staged_->MakeBackupsDurable();
}

void PageRun::Synced(const SyncedFileSystems& synced) {
  if (!staged_) return;
  for (NewBackup& backup : staged_->backups) {
    staged_->durable.push_back(std::move(backup).Synced(synced));
  }
  staged_->backups.clear();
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
  staged_.reset();
  return folder;
}

CompressionRun::CompressionRun(RunWindow& window, LineBuffer& memo1, RunOptions options)
    : window_(window),
      memo1_(memo1),
      options_(std::move(options)),
      backups_(options_.backup_folder) {}

std::optional<RunOutcome> CompressionRun::Image1Click(const std::string& html_name,
                                                      const std::string& output_filename) {
  if (html_name.empty() || output_filename.empty() || !IsRegularFile(html_name)) {
    return std::nullopt;
  }
  return Button1Click(html_name, output_filename);
}

RunOutcome CompressionRun::Button1Click(const std::string& html_name,
                                        const std::string& output_filename) {
  return Run(FilePage{html_name}, FileOutput{output_filename, options_.keep_replaced});
}

RunOutcome CompressionRun::Run(const PageSource& source, const PageSink& sink) {
  std::string output;
  if (const auto* file = std::get_if<FileOutput>(&sink)) output = file->path;
  if (const auto* mirrored = std::get_if<MirroredOutput>(&sink)) output = mirrored->path;
  PageRun page(window_, &backups_);
  RunOutcome outcome;
  try {
    outcome = page.Prepare(source, sink, memo1_, rules_);
    if (outcome.status == RunStatus::kCompressed) {
      last_output_file_ = outcome.output_path;
      page.Flush();
      if (const std::string folder = page.Commit(); !folder.empty()) FlushFolder(folder);
    }
  } catch (...) {
    if (page.loaded()) last_output_file_ = output.empty() ? output : AbsolutePath(output);
    ReturnWindowToUse(window_, memo1_);
    page.AbandonAfterFailure();
    throw;
  }
  if (outcome.status == RunStatus::kEmpty || outcome.status == RunStatus::kCancelled ||
      outcome.status == RunStatus::kChecked) {
    return outcome;
  }
  if (outcome.status == RunStatus::kRefused) {
    last_output_file_.clear();
    return outcome;
  }
  window_.ClearChart();
  window_.AddBar(std::string(kPercentCompressed), BarColour::Red, outcome.PercentSaved());
  window_.AddBar(std::string(kOriginalSize), BarColour::Blue,
                 static_cast<double>(outcome.original_size));
  window_.AddBar(std::string(kCompressedSize), BarColour::Yellow,
                 static_cast<double>(outcome.compressed_size));
  window_.ShowSheet(Sheet::TabSheet3);
  window_.ProcessPendingEvents();
  ReturnWindowToUse(window_, memo1_);
  return outcome;
}

}  // namespace tarvik
