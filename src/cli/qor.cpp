// qor: compresses HTML pages and whole sites from a terminal with the same run as the window.

#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compress.h"

namespace {

using namespace tarvik;

constexpr int kAllCompressed = 0;
constexpr int kRefused = 1;
constexpr int kError = 2;

constexpr const char* kUsage =
    "Usage: qor [options] PATH...\n"
    "Shrinks each HTML page into one line behind the marker <!--QOR-->, in place, after\n"
    "keeping a copy of it in the backup folder. A folder PATH stands for every .htm and\n"
    ".html file below it.\n"
    "\n"
    "  -o, --output PATH     write the compressed page to PATH instead (one page only)\n"
    "  -d, --output-dir DIR  write each result to DIR under its path below the folder\n"
    "                        given (a file lands at DIR/its name); the pages are not\n"
    "                        touched, so no backup is kept; DIR may not be, hold or lie\n"
    "                        in a folder given, nor put a page over itself\n"
    "  -n, --dry-run         compress in memory and report; write no file, keep no backup\n"
    "  -j, --jobs N          compress on N threads (default: the number of cores)\n"
    "      --check           only tell what joining the lines would change in how each\n"
    "                        page shows; write nothing (exit 1 when something would)\n"
    "      --strict          refuse a page when joining its lines would change how it\n"
    "                        shows: nothing written, no backup\n"
    "      --careful         keep <pre>, <textarea>, scripts and styles as they are, and\n"
    "                        include and conditional comments; a gluing tab becomes a blank\n"
    "      --backup-dir DIR  keep backups in DIR (default: $XDG_DATA_HOME/tarvik/Backup,\n"
    "                        that is ~/.local/share/tarvik/Backup)\n"
    "      --restore         put back the newest backup of each page, keeping a backup\n"
    "                        of what it replaces\n"
    "      --list-backups    list the backups of each page\n"
    "  -q, --quiet           print no line per page, no warning and no summary\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "A page whose look joining its lines would change gets a warning on standard error\n"
    "per kind of change, and is still compressed unless --strict is given.\n"
    "A PATH of - reads standard input and writes standard output, keeping no backup.\n"
    "Exit status: 0 every page compressed, 1 a page was refused or empty, 2 an error.\n";

enum class Mode { kCompress, kRestore, kListBackups };

struct Arguments {
  std::vector<std::string> paths;
  std::optional<std::string> output;
  std::optional<std::string> output_dir;
  std::string backup_folder;
  unsigned jobs = 0;
  bool dry_run = false;
  bool quiet = false;
  bool check = false;
  bool strict = false;
  bool careful = false;
  Mode mode = Mode::kCompress;
};

struct UsageError {
  std::string message;
};

struct Stop {
  int status;
};

// Writes to a standard stream; a write that fails ends the command with an error, since a
// report the user never gets is a failure too.
[[noreturn]] void CannotWrite(std::FILE* stream, int error) {
  std::fprintf(stderr, "qor: cannot write %s: %s\n",
               stream == stdout ? "standard output" : "standard error", std::strerror(error));
  throw Stop{kError};
}

void Print(std::FILE* stream, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) CannotWrite(stream, errno);
}

void Flush(std::FILE* stream) {
  if (std::fflush(stream) != 0) CannotWrite(stream, errno);
}

Arguments Parse(int argc, char** argv) {
  enum { kBackupDir = 256, kVersion, kRestore, kListBackups, kCheck, kStrict, kCareful };
  static const option kOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"output-dir", required_argument, nullptr, 'd'},
      {"dry-run", no_argument, nullptr, 'n'},
      {"jobs", required_argument, nullptr, 'j'},
      {"backup-dir", required_argument, nullptr, kBackupDir},
      {"restore", no_argument, nullptr, kRestore},
      {"list-backups", no_argument, nullptr, kListBackups},
      {"check", no_argument, nullptr, kCheck},
      {"strict", no_argument, nullptr, kStrict},
      {"careful", no_argument, nullptr, kCareful},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  Arguments parsed;
  std::optional<std::string> backup_folder;
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, ":o:d:nj:qh", kOptions, nullptr)) != -1;) {
    switch (option) {
      case 'o':
        parsed.output = optarg;
        break;
      case 'd':
        parsed.output_dir = optarg;
        break;
      case 'n':
        parsed.dry_run = true;
        break;
      case 'q':
        parsed.quiet = true;
        break;
      case 'j': {
        char* end = nullptr;
        const long jobs = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || jobs < 1 || jobs > 1024) {
          throw UsageError{"--jobs needs a number from 1 to 1024, not '" + std::string(optarg) +
                           "'"};
        }
        parsed.jobs = static_cast<unsigned>(jobs);
        break;
      }
      case kBackupDir:
        backup_folder = optarg;
        break;
      case kRestore:
        parsed.mode = Mode::kRestore;
        break;
      case kListBackups:
        parsed.mode = Mode::kListBackups;
        break;
      case kCheck:
        parsed.check = true;
        break;
      case kStrict:
        parsed.strict = true;
        break;
      case kCareful:
        parsed.careful = true;
        break;
      case 'h':
        Print(stdout, kUsage);
        Flush(stdout);
        throw Stop{0};
      case kVersion:
        Print(stdout, "qor 1.0\n");
        Flush(stdout);
        throw Stop{0};
      case ':':
        throw UsageError{std::string("option ") + argv[optind - 1] + " needs a value"};
      default:
        throw UsageError{optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                     : std::string("unknown option ") + argv[optind - 1]};
    }
  }
  for (int i = optind; i < argc; ++i) parsed.paths.emplace_back(argv[i]);
  if (parsed.paths.empty()) throw UsageError{"no PATH given"};
  for (const auto& [value, name] :
       {std::pair{&parsed.output, "--output"}, std::pair{&parsed.output_dir, "--output-dir"},
        std::pair{&backup_folder, "--backup-dir"}}) {
    if (value->has_value() && (*value)->empty()) {
      throw UsageError{std::string(name) + " needs a path, not an empty one"};
    }
  }
  if (parsed.output && parsed.output_dir) {
    throw UsageError{"--output and --output-dir exclude each other"};
  }
  if (parsed.output && parsed.paths.size() > 1) throw UsageError{"--output takes one page only"};
  if (parsed.mode != Mode::kCompress && (parsed.output || parsed.output_dir || parsed.dry_run ||
                                         parsed.check || parsed.strict || parsed.careful)) {
    throw UsageError{"--restore and --list-backups take no other way of compressing"};
  }
  if (parsed.check && (parsed.output || parsed.output_dir || parsed.careful)) {
    throw UsageError{"--check writes nothing and takes no --output, --output-dir or --careful"};
  }
  parsed.backup_folder = backup_folder.value_or(DefaultBackupFolder());
  if (parsed.jobs == 0) parsed.jobs = CoreCount();
  return parsed;
}

std::string Relative(const std::string& path, const std::string& folder) {
  std::string rest = path.substr(folder.size());
  while (rest.starts_with('/')) rest.erase(0, 1);
  return rest;
}

// `name` below `folder`, as the user would write it.
std::string Below(std::string folder, const std::string& name) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// A tree written over or among the run's own sources would replace pages of which no backup
// is kept, or feed results back to the walk as pages; so such a run is refused before
// anything is read or written.
void CheckOutputFolder(const Arguments& arguments) {
  const std::string& shown = *arguments.output_dir;
  const std::string tree = RealPath(shown);
  // A folder that cannot be looked at cannot be made either; the run tells why.
  if (tree.empty()) return;
  const std::string named = "--output-dir '" + shown + "' ";
  for (const std::string& path : arguments.paths) {
    struct stat st;
    // A path that cannot be read is told of in its turn.
    if (path == "-" || ::stat(path.c_str(), &st) != 0) continue;
    MirrorSource source{RealPath(path), S_ISDIR(st.st_mode), ""};
    if (source.path.empty() || (!source.folder && !S_ISREG(st.st_mode))) continue;
    // The page's output, once the links on the way to it are followed, as writing it would.
    if (!source.folder) source.output = RealPath(shown + "/" + NameOf(path));
    switch (ClashOfMirror(tree, source)) {
      case MirrorClash::kNone:
        break;
      case MirrorClash::kTreeIsSource:
        throw UsageError{named + "is the folder '" + path +
                         "' it reads: its pages would be written over"};
      case MirrorClash::kTreeInSource:
        throw UsageError{named + "lies inside the folder '" + path +
                         "' it reads: its results would be read as pages"};
      case MirrorClash::kSourceInTree:
        throw UsageError{named + "holds the folder '" + path +
                         "' it reads: its results would land among its pages"};
      case MirrorClash::kOutputIsSource:
        throw UsageError{named + "would write the page '" + path + "' over itself"};
    }
  }
}

// The arguments' pages one at a time, folders walked as the run goes, so that a site of any
// size costs the same memory. An argument that gives no page leaves a line to print in its
// place among the pages' lines.
class JobSource {
 public:
  struct Skipped {
    std::size_t before_job;  // printed before the line of this job
    std::string line;
    int status;
  };

  explicit JobSource(const Arguments& arguments)
      : arguments_(arguments), folders_(arguments.paths.size()) {}

  std::optional<PageJob> Next() {
    for (;;) {
      if (walker_) {
        std::optional<std::string> page;
        try {
          page = walker_->Next();
        } catch (const FileError& error) {
          Skip(std::string("qor: ") + error.what(), kError);
          walker_.reset();
          continue;
        }
        if (page) {
          found_in_folder_ = true;
          if (std::optional<PageJob> job = Page(*page, true)) return job;
          continue;
        }
        walker_.reset();
        if (!found_in_folder_)
          Skip("qor: " + folder_ + ": no .htm or .html page below it", kRefused);
      }
      if (next_argument_ == arguments_.paths.size()) return std::nullopt;
      const std::string& path = arguments_.paths[next_argument_++];
      if (path == "-") {
        PageSink sink = StandardOutput{};
        if (arguments_.output_dir) {
          if (!Claim("stdin.html", path)) continue;
          sink = MirroredOutput{*arguments_.output_dir + "/stdin.html"};
        } else if (arguments_.output) {
          sink = FileOutput{*arguments_.output};
        }
        if (arguments_.dry_run || arguments_.check) sink = NoOutput{};
        ++issued_;
        return PageJob{StandardInput{}, std::move(sink), Rules()};
      }
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        Skip("qor: " + path + ": " + std::strerror(errno), kError);
      } else if (S_ISDIR(st.st_mode)) {
        if (arguments_.output) {
          Skip("qor: " + path + ": --output takes a page, not a folder", kError);
          continue;
        }
        folder_ = path.size() > 1 && path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
        folders_[next_argument_ - 1] = folder_;
        found_in_folder_ = false;
        try {
          walker_.emplace(folder_);
        } catch (const FileError& error) {
          Skip(std::string("qor: ") + error.what(), kError);
        }
      } else if (!S_ISREG(st.st_mode)) {
        Skip("qor: " + path + ": Not a regular file", kError);
      } else if (std::optional<PageJob> job = Page(path, false)) {
        return job;
      }
    }
  }

  // The lines of arguments skipped before the job numbered `job` was given, taken once.
  template <typename Print>
  void TakeSkippedBefore(std::size_t job, Print&& print) {
    while (next_skipped_ < skipped_.size() && skipped_[next_skipped_].before_job <= job) {
      print(skipped_[next_skipped_++]);
    }
  }

 private:
  // The page's job, or nothing when its output is another page's.
  std::optional<PageJob> Page(const std::string& page, bool in_folder) {
    PageSink sink = FileOutput{arguments_.output.value_or(page)};
    if (arguments_.output_dir) {
      std::string name = in_folder ? Relative(page, folder_) : NameOf(page);
      if (!Claim(name, page)) return std::nullopt;
      sink = MirroredOutput{*arguments_.output_dir + "/" + std::move(name)};
    }
    if (arguments_.dry_run || arguments_.check) sink = NoOutput{};
    ++issued_;
    return PageJob{FilePage{page}, std::move(sink), Rules()};
  }
  // Whether the page `shown`, of the current argument, may have the output `name` below the
  // output folder. A second page with the same output would replace the first one's result,
  // so it is not run. The outputs all lie in the one folder and their names there hold no
  // "." or "..", so the names alone tell them apart; the first page's path is put together
  // again from its argument rather than kept for every page of a site.
  bool Claim(const std::string& name, const std::string& shown) {
    const auto [claimed, fresh] = claims_.try_emplace(name, next_argument_ - 1);
    if (fresh) return true;
    const std::string& folder = folders_[claimed->second];
    const std::string first =
        folder.empty() ? arguments_.paths[claimed->second] : Below(folder, name);
    Skip("qor: " + shown + ": its output " + Below(*arguments_.output_dir, name) +
             " is already that of " + first,
         kError);
    return false;
  }
  PageRules Rules() const {
    // Quiet runs print no warning, so they skip looking for them, unless the answer decides
    // what happens to the page.
    return {arguments_.careful ? tarvik::Rules::kCareful : tarvik::Rules::kDefault,
            arguments_.strict, !arguments_.quiet || arguments_.check, arguments_.jobs};
  }
  void Skip(std::string line, int status) {
    skipped_.push_back({issued_, std::move(line), status});
  }

  const Arguments& arguments_;
  std::size_t next_argument_ = 0;
  std::optional<PageWalker> walker_;
  std::string folder_;
  std::vector<std::string> folders_;  // by argument, "" for one that is no folder
  // The outputs claimed so far, by name below the output folder, with the argument that
  // claimed each.
  std::unordered_map<std::string, std::size_t> claims_;
  bool found_in_folder_ = false;
  std::size_t issued_ = 0;
  std::vector<Skipped> skipped_;  // only arguments that gave no page
  std::size_t next_skipped_ = 0;
};

std::string Percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string Megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

// The one-line progress display on a terminal: drawn at most ten times a second by its own
// thread, erased before any other line is printed and at the end.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown) : shown_(shown) {
    if (shown_) thread_ = std::thread([this] { Loop(); });
  }
  ~ProgressLine() { Finish(); }

  SiteProgress& counts() { return counts_; }

  // Runs `print` with the display erased.
  template <typename Print>
  void Around(Print&& print) {
    const std::lock_guard lock(mutex_);
    Erase();
    print();
  }

  void Finish() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    const std::lock_guard lock(mutex_);
    Erase();
  }

 private:
  void Loop() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::size_t pages = counts_.pages;
      const double bytes = static_cast<double>(counts_.bytes.load());
      // The folders are walked as the run goes, so there is no total to show a bar of.
      std::string line = "\rqor: " + FormatValue(static_cast<double>(pages), 0) + " pages, " +
                         Megabytes(bytes) + ", " + Megabytes(seconds > 0 ? bytes / seconds : 0) +
                         "/s\033[K";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      drawn_ = true;
    }
  }
  void Erase() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

  bool shown_;
  SiteProgress counts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

int Compress(const Arguments& arguments) {
  if (arguments.output_dir) CheckOutputFolder(arguments);
  JobSource source(arguments);
  int status = kAllCompressed;
  std::size_t pages = 0, refused = 0, failed = 0, warned = 0;
  std::uint64_t original = 0, compressed = 0;
  bool page_on_stdout = false;
  const bool one_page = arguments.paths.size() == 1 && arguments.paths[0] == "-";
  ProgressLine progress(::isatty(2) && !arguments.quiet && !one_page);

  const auto print_skipped = [&](const JobSource::Skipped& skipped) {
    Print(stderr, skipped.line + "\n");
    status = std::max(status, skipped.status);
    if (skipped.status == kError) ++failed;
  };
  const auto done = [&](const PageJob& job, const RunOutcome& outcome) {
    progress.Around([&] {
      source.TakeSkippedBefore(pages, print_skipped);
      const auto* file = std::get_if<FilePage>(&job.source);
      const std::string name = file != nullptr ? file->path : "-";
      ++pages;
      // Standard output carries the page itself when it is written there.
      const bool to_stdout = std::holds_alternative<StandardOutput>(job.sink);
      page_on_stdout = page_on_stdout || to_stdout;
      for (const PageWarning& warning : outcome.warnings) {
        if (!arguments.quiet) Print(stderr, name + ": warning: " + WarningText(warning) + "\n");
      }
      if (!outcome.warnings.empty()) ++warned;
      if (arguments.check) {
        if (!outcome.warnings.empty()) status = std::max(status, kRefused);
        if (outcome.status == RunStatus::kCompressed) return;
      }
      switch (outcome.status) {
        case RunStatus::kCompressed:
          original += outcome.original_size;
          compressed += outcome.compressed_size;
          if (arguments.quiet) break;
          Print(to_stdout ? stderr : stdout,
                name + ": " + FormatValue(static_cast<double>(outcome.original_size), 0) + " -> " +
                    FormatValue(static_cast<double>(outcome.compressed_size), 0) + " bytes (" +
                    Percent(outcome.PercentSaved()) + "% saved)\n");
          break;
        case RunStatus::kEmpty:
        case RunStatus::kRefused:
        case RunStatus::kCancelled:
          ++refused;
          status = std::max(status, kRefused);
          Print(stderr, name + ": " + outcome.message + "\n");
          break;
        case RunStatus::kFailed:
          ++failed;
          status = kError;
          Print(stderr, "qor: " + outcome.message + "\n");
          break;
      }
    });
  };
  BackupFolder backups(arguments.backup_folder, BackupFolder::Naming::kRunFolder);
  RunPages([&] { return source.Next(); }, backups, arguments.jobs, done, &progress.counts());
  progress.Finish();
  source.TakeSkippedBefore(static_cast<std::size_t>(-1), print_skipped);

  if (arguments.check) {
    if (pages > 1 && !arguments.quiet) {
      Print(stdout, FormatValue(static_cast<double>(pages), 0) + " pages checked, " +
                        FormatValue(static_cast<double>(warned), 0) + " with warnings\n");
    }
    return status;
  }
  if (pages > 1 && !arguments.quiet) {
    const double saved = original == 0
                             ? 0
                             : (static_cast<double>(original) - static_cast<double>(compressed)) /
                                   static_cast<double>(original) * 100.0;
    std::string summary = FormatValue(static_cast<double>(pages), 0) +
                          " pages: " + FormatValue(static_cast<double>(original), 0) + " -> " +
                          FormatValue(static_cast<double>(compressed), 0) + " bytes (" +
                          Percent(saved) + "% saved), " +
                          FormatValue(static_cast<double>(refused), 0) + " refused";
    if (failed > 0) summary += ", " + FormatValue(static_cast<double>(failed), 0) + " failed";
    Print(page_on_stdout ? stderr : stdout, summary + "\n");
  }
  return status;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pages a PATH of --restore or --list-backups stands for: those with backups below a
// folder, by its real path and, for older lines, by the path as typed; or the page itself.
std::vector<std::string> BackedUpPages(const std::string& path, const BackupIndex& index) {
  if (!IsFolder(path)) return {PagePath(path)};
  const std::string real = PagePath(path);
  std::vector<std::string> pages = index.PagesBelow(real);
  if (const std::string typed = TidyPath(AbsolutePath(path)); typed != real) {
    std::vector<std::string> more = index.PagesBelow(typed);
    pages.insert(pages.end(), more.begin(), more.end());
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  }
  return pages;
}

int Backups(const Arguments& arguments) {
  BackupFolder folder(arguments.backup_folder, BackupFolder::Naming::kRunFolder);
  std::vector<std::string> warnings;
  const BackupIndex index(folder, warnings);
  for (const std::string& warning : warnings) Print(stderr, "qor: warning: " + warning + "\n");
  int status = kAllCompressed;
  std::vector<std::string> pages;
  for (const std::string& path : arguments.paths) {
    try {
      std::vector<std::string> below = BackedUpPages(path, index);
      if (arguments.mode == Mode::kRestore) {
        pages.insert(pages.end(), below.begin(), below.end());
        continue;
      }
      for (const std::string& page : below) {
        const std::vector<const BackupRecord*> records = index.Of(page);
        for (const BackupRecord* record : records) {
          Print(stdout, record->time + "  " + FormatValue(static_cast<double>(record->size), 0) +
                            " bytes  " + record->file + "  " + record->page + "\n");
        }
        // Within a folder only the pages that have backups are listed.
        if (records.empty()) {
          Print(stderr, "qor: " + page + ": no backup in \"" + folder.path() + "\"\n");
          status = kError;
        }
      }
    } catch (const FileError& error) {
      Print(stderr, std::string("qor: ") + error.what() + "\n");
      status = kError;
    }
  }
  if (arguments.mode != Mode::kRestore) return status;
  RestorePages(folder, index, pages, arguments.jobs, [&](const RestoreOutcome& outcome) {
    switch (outcome.status) {
      case RestoreStatus::kRestored:
        if (!arguments.quiet) {
          Print(stdout, outcome.page + ": restored from " + outcome.backup + "\n");
        }
        break;
      case RestoreStatus::kUnchanged:
        if (!arguments.quiet) Print(stdout, outcome.page + ": already as its newest backup\n");
        break;
      case RestoreStatus::kFailed:
        Print(stderr, "qor: " + outcome.message + "\n");
        status = kError;
        break;
    }
  });
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!FillClosedStandardDescriptors()) {
    std::fprintf(stderr, "qor: cannot open /dev/null: %s\n", std::strerror(errno));
    return kError;
  }
  RemoveTemporariesOnSignals();
  GiveLargeBlocksBack();
  // A batch of pages holds a few files open each until its pages are replaced; more of them
  // in a batch means fewer flushes for a site.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  try {
    const Arguments arguments = Parse(argc, argv);
    const int status = arguments.mode == Mode::kCompress ? Compress(arguments) : Backups(arguments);
    Flush(stdout);
    return status;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "qor: %s\n\n%s", error.message.c_str(), kUsage);
    return kError;
  } catch (const Stop& stop) {
    return stop.status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qor: %s\n", error.what());
    return kError;
  }
}
