// qor: compresses HTML pages and whole sites from a terminal with the same run as the window.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compress.h"
#include "json.h"

namespace {

using namespace tarvik;

// The statuses grow with how bad the outcome is, so a run can merge them with std::max or set
// kError outright. A page refused after another has failed leaves 2, not 1.
constexpr int kAllCompressed = 0;
constexpr int kRefused = 1;
constexpr int kError = 2;

constexpr const char* kUsage =
    "Usage: qor [options] PATH...\n"
    "Shrinks each HTML page into one line behind the marker <!--QOR-->, in place, after\n"
    "keeping a copy of it in the backup folder. A folder PATH stands for every .htm and\n"
    ".html file below it, but for names that begin with a dot. By default the careful\n"
    "rules keep each page working: the lines of <pre>, <textarea>, scripts and styles stay\n"
    "as they are. qor --restore PATH puts the pages back.\n"
    "\n"
    "  -o, --output PATH     write the compressed page to PATH instead (one page only);\n"
    "                        - is standard output\n"
    "  -d, --output-dir DIR  write each result to DIR under its path below the folder\n"
    "                        given (a file lands at DIR/its name), and copy the folder's\n"
    "                        other files and links there too; the pages are not touched,\n"
    "                        so no backup is kept; DIR may not be, hold or lie in a\n"
    "                        folder given, nor put a page over itself; a run into DIR\n"
    "                        again redoes only what changed since\n"
    "      --pages-only      with --output-dir, write the pages' results and copy nothing\n"
    "      --hidden          also take names that begin with a dot (.git, .#page.html)\n"
    "      --exclude GLOB    skip what GLOB matches below a folder given, by its path\n"
    "                        below that folder or by its name (node_modules, 'drafts/*');\n"
    "                        may be given more than once\n"
    "  -n, --dry-run         compress in memory and report; write no file, keep no backup\n"
    "  -j, --jobs N          compress on N threads (default: the number of cores)\n"
    "      --careful         the careful rules, the default: keep <pre>, <textarea>,\n"
    "                        scripts and styles as they are, and include and conditional\n"
    "                        comments; a gluing tab becomes a blank\n"
    "      --plain           the usual rules: join every line, whatever the page holds,\n"
    "                        with a warning for each kind of thing that changes how it\n"
    "                        shows\n"
    "      --strict          the usual rules, but a page they would change how it shows\n"
    "                        is not compressed: nothing written, no backup\n"
    "      --check           only tell what the usual rules would change in how each\n"
    "                        page shows; compress and write nothing (exit 1 when\n"
    "                        something would change)\n"
    "      --backup-dir DIR  keep backups in DIR (default: $XDG_DATA_HOME/tarvik/Backup,\n"
    "                        that is ~/.local/share/tarvik/Backup)\n"
    "      --restore         put each page back as it was before its newest compression,\n"
    "                        keeping a backup of what it replaces; a folder stands for\n"
    "                        its pages that still exist\n"
    "      --restore=BACKUP  put back the backup BACKUP, as --list-backups names it, to\n"
    "                        its page (no PATH): this undoes a restore\n"
    "      --list-backups    list the backups of each page: time, size, why it was kept\n"
    "                        and the file that holds it now\n"
    "      --prune-backups   remove the backups of each page but its newest original,\n"
    "                        the one kept before compressing it\n"
    "      --keep N          with --prune-backups: keep each page's N newest backups too\n"
    "      --older-than DAYS with --prune-backups: remove only backups older than DAYS days\n"
    "      --json            print one JSON object per line: for each page and the summary\n"
    "                        (\"type\": \"page\" or \"summary\"), or for each backup listed\n"
    "                        or pruned, with \"page\", \"backup\", \"time\", \"size\" and\n"
    "                        \"reason\" (\"compress\", \"restore\" or \"replace\")\n"
    "  -v, --verbose         print a line for every page, also those below a folder and\n"
    "                        those compressed already\n"
    "  -q, --quiet           print no line per page, no warning and no summary\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "A warning (FILE:LINE: warning: ...) tells what the usual rules change in how a page\n"
    "shows; it comes with --plain and --check only. A PATH of - reads standard input and\n"
    "writes standard output, keeping no backup.\n"
    "Exit status: 0 every page compressed or compressed already, 1 a page was refused or\n"
    "empty (or, with --check, would change), 2 an error.\n";

// Follows every UsageError on standard error, also one with an empty message, whose first line
// getopt_long has printed itself.
constexpr const char* kTryHelp = "Try 'qor --help' for more information.\n";

// --check and --dry-run are no modes here: they stay flags of kCompress, since Compress runs them
// too. The other three go to Backups, which reads the backup index first.
enum class Mode { kCompress, kRestore, kListBackups, kPruneBackups };

// Parse fills this and checks which options go together, so the functions that take it do not
// check again. Nothing changes it after Parse returns.
struct Arguments {
  std::vector<std::string> paths;
  // An optional tells an option not given from one given an empty value, as in "--output=", which
  // Parse refuses.
  std::optional<std::string> output;
  std::optional<std::string> output_dir;
  std::string backup_folder;
  // 0 stands for "not given". --jobs refuses 0, so Parse can tell the two apart and put
  // CoreCount() here.
  unsigned jobs = 0;
  bool dry_run = false;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  bool check = false;
  bool strict = false;
  // The careful rules are the default and have no flag of their own: neither plain nor strict set
  // means careful.
  bool plain = false;
  bool pages_only = false;
  WalkFilter walk;
  Mode mode = Mode::kCompress;
  std::optional<std::string> restore_backup;  // --restore=BACKUP
  // PruneBackups takes an unset value as 0. The optional is there so that Parse can refuse even
  // "--keep 0" without --prune-backups.
  std::optional<std::size_t> keep;
  std::optional<long> older_than_days;
};

// Thrown by Parse, Number and CheckOutputFolder, and turned by main into a message, the hint and
// status 2. It does not derive from std::exception, so main needs a handler for it alone.
struct UsageError {
  std::string message;
};

// Ends the command from any depth once everything has been told: 0 after --help or --version, 2
// when a stream cannot be written. Unwinding runs the destructors on the way. main does not flush
// again for it, so whoever throws it after printing must flush first.
struct Stop {
  int status;
};

// Writes to a standard stream; a write that fails ends the command with an error, since a
// report the user never gets is a failure too.
[[noreturn]] void CannotWrite(std::FILE* stream, int error) {
  // This calls fprintf and not Print: when standard error is the stream that fails, Print would
  // come back here without end. The caller passes errno as a value because this very call may
  // change it.
  std::fprintf(stderr, "qor: cannot write %s: %s\n",
               stream == stdout ? "standard output" : "standard error", std::strerror(error));
  throw Stop{kError};
}

void Print(std::FILE* stream, const std::string& text) {
  // The stream is buffered, so a full disk may go unnoticed here and show only in Flush. An empty
  // text writes 0 of 0 bytes and counts as written.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) CannotWrite(stream, errno);
}

// Brings out the write errors that buffering has put off, so it has to come before any status that
// claims success.
void Flush(std::FILE* stream) {
  if (std::fflush(stream) != 0) CannotWrite(stream, errno);
}

// The whole number `text`, from `low` to `high`, as the value of `option`.
long Number(const char* text, const char* option, long low, long high) {
  char* end = nullptr;
  // strtol tells of overflow through errno alone and does not clear it on success, so an old value
  // would look like a failure. 99999999999999999999 gives LONG_MAX with ERANGE, and is refused
  // below.
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  // The empty text needs its own test: strtol reads nothing and leaves `end` at the terminator, so
  // "" would pass as 0. For "12x", `end` stops at the x. Both bounds are allowed values.
  if (*text == '\0' || *end != '\0' || errno != 0 || number < low || number > high) {
    throw UsageError{std::string(option) + " needs a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'"};
  }
  return number;
}

// Takes all options in first and judges their combinations after, so their order on the line does
// not matter. --help and --version are the exception: they throw Stop as soon as they are met, so
// nothing behind them is looked at, while a bad option before them is still an error.
Arguments Parse(int argc, char** argv) {
  enum {
    // getopt_long returns these in the same int as the letters of the short options. Starting at
    // 256 puts them above any character, so no case below can clash.
    kBackupDir = 256,
    kVersion,
    kRestore,
    kListBackups,
    kPruneBackups,
    kKeep,
    kOlderThan,
    kCheck,
    kStrict,
    kCareful,
    kPlain,
    kJson,
    kPagesOnly,
    kHidden,
    kExclude
  };
  // The third field is null, so getopt_long returns the fourth, and a long name shares the case of
  // its short letter. The entry of zeros marks the end and must stay last.
  static const option kOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"output-dir", required_argument, nullptr, 'd'},
      {"dry-run", no_argument, nullptr, 'n'},
      {"jobs", required_argument, nullptr, 'j'},
      {"backup-dir", required_argument, nullptr, kBackupDir},
      {"restore", optional_argument, nullptr, kRestore},
      {"list-backups", no_argument, nullptr, kListBackups},
      {"prune-backups", no_argument, nullptr, kPruneBackups},
      {"keep", required_argument, nullptr, kKeep},
      {"older-than", required_argument, nullptr, kOlderThan},
      {"json", no_argument, nullptr, kJson},
      {"check", no_argument, nullptr, kCheck},
      {"strict", no_argument, nullptr, kStrict},
      {"careful", no_argument, nullptr, kCareful},
      {"plain", no_argument, nullptr, kPlain},
      {"verbose", no_argument, nullptr, 'v'},
      {"pages-only", no_argument, nullptr, kPagesOnly},
      {"hidden", no_argument, nullptr, kHidden},
      {"exclude", required_argument, nullptr, kExclude},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  Arguments parsed;
  // Kept apart from parsed.backup_folder, a plain string, so that an empty --backup-dir can be
  // refused while one not given takes the default.
  std::optional<std::string> backup_folder;
  // The options given that choose what the run does, or how it compresses, as their long
  // names, so that two that cannot go together are both named.
  std::vector<std::string> modes, ways;
  // Notes a name once however often it is given. Otherwise "--check --check" would count as two
  // modes and be told that --check and --check exclude each other.
  const auto given = [](std::vector<std::string>& list, const char* name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
  };
  // getopt_long tells of unknown, ambiguous and misused options itself, in the words users
  // of other commands know, under the name it finds in argv[0].
  argv[0] = const_cast<char*>("qor");
  opterr = 1;
  for (int option; (option = getopt_long(argc, argv, "o:d:nj:vqh", kOptions, nullptr)) != -1;) {
    switch (option) {
      case 'o':
        parsed.output = optarg;
        given(ways, "--output");
        break;
      case 'd':
        parsed.output_dir = optarg;
        given(ways, "--output-dir");
        break;
      case 'n':
        parsed.dry_run = true;
        given(ways, "--dry-run");
        break;
      case 'q':
        parsed.quiet = true;
        break;
      case 'v':
        parsed.verbose = true;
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
        given(modes, "--restore");
        // The value must be joined to the option: "--restore=FILE" sets optarg, while in
        // "--restore FILE" optarg is null and FILE is a PATH.
        if (optarg != nullptr) parsed.restore_backup = optarg;
        break;
      case kListBackups:
        parsed.mode = Mode::kListBackups;
        given(modes, "--list-backups");
        break;
      case kPruneBackups:
        parsed.mode = Mode::kPruneBackups;
        given(modes, "--prune-backups");
        break;
      case kKeep:
        parsed.keep = static_cast<std::size_t>(Number(optarg, "--keep", 0, 1000000));
        break;
      case kOlderThan:
        parsed.older_than_days = Number(optarg, "--older-than", 0, 100000);
        break;
      case kCheck:
        parsed.check = true;
        // Listed among the modes so that it clashes with --restore and the others, though
        // parsed.mode stays kCompress and Compress does the work.
        given(modes, "--check");
        break;
      case kStrict:
        parsed.strict = true;
        given(ways, "--strict");
        break;
      case kCareful:
        // Sets no flag, being the default. It is noted only so that --careful beside --plain or
        // --strict is refused rather than dropped in silence.
        given(ways, "--careful");
        break;
      case kPlain:
        parsed.plain = true;
        given(ways, "--plain");
        break;
      case kJson:
        parsed.json = true;
        break;
      case kPagesOnly:
        parsed.pages_only = true;
        break;
      case kHidden:
        parsed.walk.hidden = true;
        break;
      case kExclude:
        parsed.walk.excludes.emplace_back(optarg);
        break;
      case 'h':
        Print(stdout, kUsage);
        Flush(stdout);
        throw Stop{0};
      case kVersion:
        Print(stdout, "qor 1.0\n");
        Flush(stdout);
        throw Stop{0};
      default:
        // getopt_long has printed its own complaint by now, so the message stays empty and main
        // adds the hint alone.
        throw UsageError{};
    }
  }
  // glibc's getopt_long moves the PATHs behind the options, unless POSIXLY_CORRECT is set, so in
  // "qor a.htm -n b.htm" both pages are found from optind on. A lone "-" counts as a PATH, not as
  // an option.
  for (int i = optind; i < argc; ++i) parsed.paths.emplace_back(argv[i]);
  if (modes.size() > 1) throw UsageError{modes[0] + " and " + modes[1] + " exclude each other"};
  const auto has = [&](const char* name) {
    return std::find(ways.begin(), ways.end(), name) != ways.end();
  };
  // The pairs of ways that contradict each other. --plain with --strict is not among them, so both
  // flags can reach the request.
  for (const auto& [one, other] :
       {std::pair{"--output", "--output-dir"}, std::pair{"--plain", "--careful"},
        std::pair{"--strict", "--careful"}}) {
    if (has(one) && has(other)) {
      throw UsageError{std::string(one) + " and " + other + " exclude each other"};
    }
  }
  if (!modes.empty()) {
    // --check writes nothing and looks for what the usual rules change, so it takes none
    // of the ways of writing, nor other rules.
    for (const std::string& way : ways) {
      // These three pass beside --check, while "--check -o x.htm" and "--check --careful" are
      // refused. With any other mode every way is refused, as in "--restore --dry-run".
      if (modes[0] == "--check" && (way == "--plain" || way == "--strict" || way == "--dry-run")) {
        continue;
      }
      throw UsageError{modes[0] + " takes no " + way};
    }
  }
  if (parsed.restore_backup) {
    // The backup's index line names its page.
    if (!parsed.paths.empty()) throw UsageError{"--restore=BACKUP takes no PATH"};
  } else if (parsed.paths.empty()) {
    throw UsageError{"no PATH given"};
  }
  // The optionals are tested for being set, not for their value, so a 0 given in the wrong place
  // is noticed too.
  if ((parsed.keep || parsed.older_than_days) && parsed.mode != Mode::kPruneBackups) {
    throw UsageError{"--keep and --older-than go with --prune-backups only"};
  }
  // The pairs hold pointers, so the loop reads the options themselves and not copies. "--restore="
  // passes the tests above, since it is set and has no PATH, and is stopped here.
  for (const auto& [value, name] :
       {std::pair{&parsed.output, "--output"}, std::pair{&parsed.output_dir, "--output-dir"},
        std::pair{&backup_folder, "--backup-dir"},
        std::pair{&parsed.restore_backup, "--restore"}}) {
    if (value->has_value() && (*value)->empty()) {
      throw UsageError{std::string(name) + " needs a path, not an empty one"};
    }
  }
  if (parsed.output && parsed.paths.size() > 1) throw UsageError{"--output takes one page only"};
  // A page and the JSON lines on one stream could not be told apart. "qor --json -" is refused,
  // since its page would go to standard output; "qor --json -o out.htm -" passes. --check and
  // --dry-run write no page, so they pass with any PATH.
  if (parsed.json && !parsed.check && !parsed.dry_run && parsed.mode == Mode::kCompress &&
      !parsed.output_dir &&
      (parsed.output == "-" ||
       (!parsed.output &&
        std::find(parsed.paths.begin(), parsed.paths.end(), "-") != parsed.paths.end()))) {
    throw UsageError{"--json takes standard output, so the page cannot go there"};
  }
  if (parsed.quiet && parsed.verbose) throw UsageError{"--quiet and --verbose exclude each other"};
  // value_or evaluates its argument first, so DefaultBackupFolder() runs even when --backup-dir
  // was given.
  parsed.backup_folder = backup_folder.value_or(DefaultBackupFolder());
  if (parsed.jobs == 0) parsed.jobs = CoreCount();
  return parsed;
}

// A tree written over or among the run's own sources would replace pages of which no backup
// is kept, or feed results back to the walk as pages; so such a run is refused before
// anything is read or written.
void CheckOutputFolder(const Arguments& arguments) {
  // output_dir must be set, as it is dereferenced here unchecked; Compress calls this only when it
  // is. No value means no clash. Every clash but kNone throws, so returning means the run may go
  // on.
  const std::optional<FoundClash> found = FindMirrorClash(*arguments.output_dir, arguments.paths);
  if (!found) return;
  const std::string named = "--output-dir '" + *arguments.output_dir + "' ";
  const std::string& path = found->path;
  switch (found->clash) {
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
    // This is about a page given by itself, which lands at DIR/its name: "qor -d . a.htm" would
    // write ./a.htm onto its own source.
    case MirrorClash::kOutputIsSource:
      throw UsageError{named + "would write the page '" + path + "' over itself"};
  }
}

// The request of a run that compresses, as the arguments give it.
SiteRequest Request(const Arguments& arguments) {
  // Fields are copied one by one, so a new option of compressing has no effect until it has a line
  // here. The thread count and the backup folder are left out because Compress hands them to
  // RunPages and BackupFolder itself; verbose only concerns what Compress prints.
  SiteRequest request;
  request.paths = arguments.paths;
  request.output = arguments.output;
  request.output_dir = arguments.output_dir;
  request.pages_only = arguments.pages_only;
  request.walk = arguments.walk;
  request.dry_run = arguments.dry_run;
  request.check = arguments.check;
  request.plain = arguments.plain;
  request.strict = arguments.strict;
  request.quiet = arguments.quiet;
  request.json = arguments.json;
  return request;
}

// Counts in units of a million bytes, not 1,048,576: 12,345,678 gives "12.3 MB". The progress line
// uses it for the rate as well.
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
    // The thread starts in the body, when every member it uses has been built. When the display is
    // not shown there is no thread, drawn_ stays false, and Around comes down to a lock held
    // around the printing.
    if (shown_) thread_ = std::thread([this] { Loop(); });
  }
  // Needed when Compress is left by an exception: destroying a std::thread that has not been
  // joined ends the program through std::terminate.
  ~ProgressLine() { Finish(); }

  // Handed to RunPages, which keeps the counts up to date while Loop reads them from the drawing
  // thread.
  SiteProgress& counts() { return counts_; }

  // Runs `print` with the display erased.
  template <typename Print>
  void Around(Print&& print) {
    // Held until `print` returns, so the drawing thread cannot put its line in the middle of other
    // output. The mutex is not recursive: `print` must not call Around or Finish. The display
    // comes back by itself at the next tick.
    const std::lock_guard lock(mutex_);
    Erase();
    print();
  }

  void Finish() {
    // Covers a display that was never started and a second call: Compress calls Finish itself, and
    // the destructor then finds nothing to join.
    if (!thread_.joinable()) return;
    {
      // stop_ changes under the lock, so Loop cannot miss it between testing it and going to
      // sleep. The block must end before the join, because Loop needs the mutex to wake and leave.
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Erasing comes after the join, when no thread is left that could draw the line again.
    const std::lock_guard lock(mutex_);
    Erase();
  }

 private:
  void Loop() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    // wait_for returns the value of stop_: false after 100 ms, which draws once more, and true
    // when Finish asks for the end. A run that ends sooner draws nothing. The mutex is free during
    // the wait and held while drawing.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      // Measured from the start of the loop, so the rate shown is the average of the whole run so
      // far: 50,000,000 bytes after 2.5 seconds show as 20.0 MB/s.
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::size_t pages = counts_.pages;
      const double bytes = static_cast<double>(counts_.bytes.load());
      // The folders are walked as the run goes, so there is no total to show a bar of.
      std::string line = "\rqor: " + FormatValue(static_cast<double>(pages), 0) + " pages, " +
                         Megabytes(bytes) + ", " + Megabytes(seconds > 0 ? bytes / seconds : 0) +
                         "/s\033[K";
      // Plain fputs, with its result ignored: Print throws Stop when a write fails, and an
      // exception leaving this thread would end the program.
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      drawn_ = true;
    }
  }
  // The caller must hold mutex_. The codes go back to the start of the line and clear it to its
  // end. Nothing is written when no line stands there, so output without a display stays free of
  // them.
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
  // This and drawn_ are read and written under mutex_ alone.
  bool stop_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

// These words are the "kind" values of the JSON output, so changing one changes what scripts read.
// The switch has no default, which lets a compiler warn when a new kind lacks its word; the empty
// string after it serves values outside the enum.
const char* KindName(WarningKind kind) {
  switch (kind) {
    case WarningKind::kPre:
      return "pre";
    case WarningKind::kXmp:
      return "xmp";
    case WarningKind::kListing:
      return "listing";
    case WarningKind::kPlaintext:
      return "plaintext";
    case WarningKind::kTextarea:
      return "textarea";
    case WarningKind::kScript:
      return "script";
    case WarningKind::kTab:
      return "tab";
    case WarningKind::kServerSideInclude:
      return "server-side include";
    case WarningKind::kCssPreformatted:
      return "css preformatted";
    case WarningKind::kCssUnreadSelector:
      return "css unread selector";
  }
  return "";
}

std::string JsonNumber(std::uint64_t value) { return std::to_string(value); }

// Despite its name it also takes messages. An empty text becomes null, so a reader can tell "none"
// from a value.
std::string JsonPath(const std::string& path) { return path.empty() ? "null" : JsonString(path); }

// What became of a page, in a word, for --json.
const char* ResultName(const RunOutcome& outcome) {
  // Asked before the switch because this outcome has no case of its own there; Compress asks it
  // ahead of its own switch for the same reason.
  if (outcome.AlreadyCompressed()) return "already compressed";
  switch (outcome.status) {
    case RunStatus::kCompressed:
      return "compressed";
    case RunStatus::kEmpty:
      return "empty";
    case RunStatus::kRefused:
      // Two results share kRefused and are told apart by their message alone: a page held back
      // because the usual rules would change how it shows gives "not compressed". Rewording that
      // message anywhere but in the constant would turn the result into "refused".
      return outcome.message == kChangesWhatItShows ? "not compressed" : "refused";
    case RunStatus::kFailed:
      return "failed";
    case RunStatus::kCancelled:
      return "cancelled";
    case RunStatus::kChecked:
      return "checked";
    case RunStatus::kCopied:
      return "copied";
    case RunStatus::kUpToDate:
      return "up to date";
  }
  return "";
}

std::string PageJson(const std::string& name, const RunOutcome& outcome) {
  std::string json = "{\"type\":\"page\",\"path\":" + JsonString(name) +
                     ",\"result\":" + JsonString(ResultName(outcome)) +
                     ",\"before\":" + JsonNumber(outcome.original_size);
  json += ",\"after\":";
  // The size after is given for kCompressed only. For a page refused, checked or failed it is null
  // rather than a 0 that could pass for a size.
  json += outcome.status == RunStatus::kCompressed ? JsonNumber(outcome.compressed_size) : "null";
  json += ",\"warnings\":[";
  for (std::size_t i = 0; i < outcome.warnings.size(); ++i) {
    const PageWarning& warning = outcome.warnings[i];
    if (i > 0) json += ',';
    json += "{\"line\":" + JsonNumber(warning.first_line) +
            ",\"kind\":" + JsonString(KindName(warning.kind)) +
            ",\"count\":" + JsonNumber(warning.count) +
            ",\"message\":" + JsonString(WarningText(warning)) + '}';
  }
  json += "],\"output\":" + JsonPath(outcome.output_path) +
          ",\"backup\":" + JsonPath(outcome.backup_path) +
          ",\"message\":" + JsonPath(outcome.message) + "}\n";
  return json;
}

// What became of a site's other file in a mirrored tree, as a line of JSON.
std::string CopyJson(const std::string& path, const RunOutcome& outcome) {
  return "{\"type\":\"file\",\"path\":" + JsonString(path) +
         ",\"result\":" + JsonString(ResultName(outcome)) +
         ",\"output\":" + JsonPath(outcome.output_path) +
         ",\"message\":" + JsonPath(outcome.message) + "}\n";
}

// Whether `path` is the file standard output goes to, as /dev/stdout is.
bool IsStandardOutput(const std::string& path) {
  if (path == "-") return true;
  // Device and inode together identify a file whatever it is called, so "qor -o out.htm a.htm >
  // out.htm" matches as well as /dev/stdout does. A path that does not exist yet fails stat and
  // counts as an ordinary file.
  struct stat named, out;
  return ::stat(path.c_str(), &named) == 0 && ::fstat(1, &out) == 0 && named.st_dev == out.st_dev &&
         named.st_ino == out.st_ino;
}

// A run's summary as a line of JSON.
std::string SummaryJson(const SiteSummary& summary) {
  return "{\"type\":\"summary\",\"pages\":" + JsonNumber(summary.pages) +
         ",\"compressed\":" + JsonNumber(summary.compressed) +
         ",\"already_compressed\":" + JsonNumber(summary.already) +
         ",\"not_compressed\":" + JsonNumber(summary.held_back) +
         ",\"refused\":" + JsonNumber(summary.refused) +
         ",\"failed\":" + JsonNumber(summary.failed) +
         ",\"with_warnings\":" + JsonNumber(summary.warned) +
         ",\"copied\":" + JsonNumber(summary.copied) +
         ",\"up_to_date\":" + JsonNumber(summary.current) +
         ",\"before\":" + JsonNumber(summary.original) +
         ",\"after\":" + JsonNumber(summary.result) + "}\n";
}

// SiteJobs hands out the work, RunPages does it on the threads asked for, and `done` takes each
// outcome to count it, print it and raise the status. The lambdas share status, tally and
// page_on_stdout; while the run goes they are touched inside progress.Around, whose lock guards
// them.
int Compress(const Arguments& arguments) {
  if (arguments.output_dir) CheckOutputFolder(arguments);
  SiteJobs source(Request(arguments));
  int status = kAllCompressed;
  SiteSummary tally;
  // Decides where the closing summary goes: to standard error once a page has taken standard
  // output. `done` also sets it when a page read from "-" is written there without -o.
  bool page_on_stdout = arguments.output && IsStandardOutput(*arguments.output);
  const bool one_page = arguments.paths.size() == 1 && arguments.paths[0] == "-";
  const bool human = !arguments.json && !arguments.quiet;
  // The display needs standard error to be a terminal and is left out with --json, with --quiet
  // and for "-" as the only PATH.
  ProgressLine progress(::isatty(2) && human && !one_page);

  // Tells of what the walk passed over. Warnings leave the status alone and are hidden by --quiet;
  // refusals and errors are printed even with --quiet or --json, as they are what makes the exit
  // status other than 0.
  const auto print_skipped = [&](const SiteJobs::Skipped& skipped) {
    tally.Add(skipped);
    switch (skipped.severity) {
      case SiteJobs::Severity::kWarning:
        if (!arguments.quiet) Print(stderr, "qor: warning: " + skipped.message + "\n");
        return;
      case SiteJobs::Severity::kRefused:
        status = std::max(status, kRefused);
        break;
      case SiteJobs::Severity::kError:
        status = kError;
        break;
    }
    Print(stderr, "qor: " + skipped.message + "\n");
  };
  const auto done = [&](const SiteJob& site_job, const RunOutcome& outcome) {
    progress.Around([&] {
      // tally.jobs is read before Add takes in this job, so what was passed over ahead of it is
      // printed before its own line. Swapping the two calls would shift that order.
      source.TakeSkippedBefore(tally.jobs, print_skipped);
      tally.Add(site_job, outcome);
      // A copied file has no line of its own in the readable output, not even with --verbose: it
      // shows in the summary, and by itself when it failed. With --json each copy has a line.
      const auto* copy = std::get_if<CopyJob>(&site_job);
      if (copy != nullptr) {
        if (arguments.json) Print(stdout, CopyJson(copy->source, outcome));
        if (outcome.status != RunStatus::kCopied && outcome.status != RunStatus::kUpToDate) {
          status = kError;
          if (!arguments.json) Print(stderr, "qor: " + outcome.message + "\n");
        }
        return;
      }
      const PageJob& job = std::get<PageJob>(site_job);
      const bool named = source.TakeNamed();
      // A page named on the command line gets its line by default, one found below a folder only
      // with --verbose, so that a large site does not flood the terminal.
      const bool told = named || arguments.verbose;
      const auto* file = std::get_if<FilePage>(&job.source);
      const std::string name = file != nullptr ? file->path : "-";
      // Such a page leaves before the checks for warnings and sizes, and its line needs --verbose
      // even when it was named.
      if (outcome.status == RunStatus::kUpToDate) {
        if (arguments.json) Print(stdout, PageJson(name, outcome));
        if (arguments.verbose && human) Print(stdout, name + ": up to date\n");
        return;
      }
      // Standard output carries the page itself when it is written there.
      const bool to_stdout = std::holds_alternative<StandardOutput>(job.sink) ||
                             (page_on_stdout && std::holds_alternative<FileOutput>(job.sink));
      page_on_stdout = page_on_stdout || to_stdout;
      if (arguments.json) Print(stdout, PageJson(name, outcome));
      if (!arguments.quiet && !arguments.json) {
        for (const PageWarning& warning : outcome.warnings) {
          Print(stderr, name + ":" + FormatValue(static_cast<double>(warning.first_line), 0) +
                            ": warning: " + WarningText(warning) + "\n");
        }
      }
      // JSON has no line for it, and the page was compressed all the same.
      if (!arguments.quiet && !outcome.search_failure.empty()) {
        Print(stderr, "qor: " + name + ": warning: " + outcome.search_failure + "\n");
      }
      if (outcome.AlreadyCompressed()) {
        // A page compressed already is up to date, and a site run again is no failure.
        if (told && human) Print(stderr, "qor: " + name + ": " + outcome.message + "\n");
        return;
      }
      switch (outcome.status) {
        case RunStatus::kChecked:
          // With --check a warning is the finding itself, so it makes the exit status 1. In a run
          // that compresses, warnings leave the status alone.
          if (!outcome.warnings.empty()) status = std::max(status, kRefused);
          if (arguments.verbose && human && outcome.warnings.empty()) {
            Print(stdout, name + ": no warnings\n");
          }
          break;
        case RunStatus::kCompressed:
          if (!told || !human) break;
          // Goes to standard error when the page itself is on standard output, where this line
          // would end up inside the HTML. 18,204 bytes made into 12,377 give "32.0% saved".
          Print(to_stdout ? stderr : stdout,
                name + ": " + FormatValue(static_cast<double>(outcome.original_size), 0) + " -> " +
                    FormatValue(static_cast<double>(outcome.compressed_size), 0) + " bytes (" +
                    PercentText(PercentSaved(outcome.original_size, outcome.compressed_size)) +
                    "% saved)\n");
          break;
        case RunStatus::kEmpty:
        case RunStatus::kRefused:
        case RunStatus::kCancelled:
          // std::max keeps the 2 of an earlier failure, which a plain assignment would lower to 1.
          status = std::max(status, kRefused);
          if (!arguments.json) Print(stderr, "qor: " + name + ": " + outcome.message + "\n");
          break;
        case RunStatus::kFailed:
          status = kError;
          if (!arguments.json) Print(stderr, "qor: " + outcome.message + "\n");
          break;
        // kUpToDate has returned above already. Both are listed so that the switch names each
        // status.
        case RunStatus::kCopied:
        case RunStatus::kUpToDate:
          break;
      }
    });
  };
  BackupFolder backups(arguments.backup_folder, BackupFolder::Naming::kRunFolder);
  // The jobs are asked for one at a time through Next, so a folder need not be walked to its end
  // before the first page is compressed.
  RunPages([&] { return source.Next(); }, backups, arguments.jobs, done, &progress.counts());
  // Has to come before the prints below: they do not go through Around, so a line still drawn
  // would be mixed up with them.
  progress.Finish();
  // The largest size_t stands for "before any job", so this takes all that is left, also in a run
  // that found no job at all. It can still raise the status and adds to the tally, so it comes
  // ahead of the summary.
  source.TakeSkippedBefore(static_cast<std::size_t>(-1), print_skipped);

  // The JSON summary is printed even with --quiet and for a single page, so a script can count on
  // it as the last line.
  if (arguments.json) {
    Print(stdout, SummaryJson(tally));
  } else if ((tally.jobs > 1 || source.walked_folder()) && !arguments.quiet) {
    // A single page gets no summary, as its own line says it all. Two jobs or a folder do, even a
    // folder that holds one page.
    Print(page_on_stdout ? stderr : stdout, tally.Line(arguments.check) + "\n");
  }
  return status;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as one. A path that is missing or cannot be
  // looked up gives false and is then taken for a page.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pages a PATH of --restore or --list-backups stands for: those with backups below a
// folder, by its real path and, for older lines, by the path as typed; or the page itself.
std::vector<std::string> BackedUpPages(const std::string& path, const BackupIndex& index) {
  if (!IsFolder(path)) return {PagePath(path)};
  const std::string real = PagePath(path);
  std::vector<std::string> pages = index.PagesBelow(real);
  // The two differ when a link lies on the way: if /home/site links to /srv/site, older lines may
  // name pages below the first and newer ones below the second, so both are asked for.
  if (const std::string typed = TidyPath(AbsolutePath(path)); typed != real) {
    std::vector<std::string> more = index.PagesBelow(typed);
    pages.insert(pages.end(), more.begin(), more.end());
    // std::unique drops equal neighbours only, so the pages must be sorted first. A page found
    // under both paths would otherwise come out twice.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  }
  return pages;
}

// Count(1, "page", "pages") gives "1 page"; 0 takes the plural, "0 pages".
std::string Count(std::size_t count, const char* one, const char* many) {
  return FormatValue(static_cast<double>(count), 0) + " " + (count == 1 ? one : many);
}

// The backup of `record`, held by the file `path` ("" when it is gone), as a line of JSON.
std::string BackupJson(const BackupRecord& record, const std::string& path) {
  return "{\"type\":\"backup\",\"page\":" + JsonString(record.page) +
         ",\"backup\":" + JsonPath(path) + ",\"time\":" + JsonString(record.time) +
         ",\"size\":" + std::to_string(record.size) +
         ",\"reason\":" + JsonString(ReasonWord(record.reason)) + "}\n";
}

// The records are pointers into `index`, which must outlive them. They are gathered page by page,
// and the headings below rely on that grouping.
void ListBackups(const Arguments& arguments, const BackupFolder& folder, const BackupIndex& index,
                 const std::vector<std::string>& pages) {
  std::vector<const BackupRecord*> records;
  for (const std::string& page : pages) {
    const std::vector<const BackupRecord*> of = index.Of(page);
    records.insert(records.end(), of.begin(), of.end());
  }
  // One result for each record, in the same order: located[i] belongs to records[i], here and in
  // both ways of printing.
  const std::vector<LocatedBackup> located = LocateBackups(folder, index, records, arguments.jobs);
  if (arguments.json) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      Print(stdout, BackupJson(*records[i], located[i].path));
    }
    return;
  }
  // A first pass finds the widest size and reason so that the columns line up: beside "18,204",
  // the size "512" gets three blanks in front. The widths are maxima over the same strings, so the
  // subtractions below cannot go under zero.
  std::size_t size_width = 0, why_width = 0;
  for (const BackupRecord* record : records) {
    size_width = std::max(size_width, FormatValue(static_cast<double>(record->size), 0).size());
    why_width = std::max(why_width, WhyKept(record->reason).size());
  }
  const std::string* page = nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A page's name is printed once, above the first of its backups. The pointer is null only
    // before the first record.
    if (page == nullptr || *page != records[i]->page) {
      page = &records[i]->page;
      Print(stdout, *page + "\n");
    }
    const std::string size = FormatValue(static_cast<double>(records[i]->size), 0);
    const std::string_view why = WhyKept(records[i]->reason);
    Print(stdout, "  " + records[i]->time + "  " + std::string(size_width - size.size(), ' ') +
                      size + " bytes  " + std::string(why) +
                      std::string(why_width - why.size(), ' ') + "  " +
                      (located[i].path.empty() ? "gone" : located[i].path) + "\n");
  }
}

// Shares its name with the library's function called below, which is picked by its arguments. This
// one turns the options into a PruneOptions and reports what came of it.
void PruneBackups(const Arguments& arguments, BackupFolder& folder, const BackupIndex& index,
                  const std::vector<std::string>& pages, int& status) {
  PruneOptions options;
  options.keep = arguments.keep.value_or(0);
  if (arguments.older_than_days) {
    // 86,400 seconds make a day, so --older-than 30 reaches back 2,592,000 seconds. The product is
    // taken in 64 bits, whatever the width of long.
    options.before = UtcTime(static_cast<std::int64_t>(std::time(nullptr)) -
                             std::int64_t{86400} * *arguments.older_than_days);
  }
  options.threads = arguments.jobs;
  std::vector<std::string> errors;
  const std::vector<PrunedBackup> pruned = PruneBackups(folder, index, pages, options, errors);
  // Printed before the JSON and --quiet returns, so that a backup that could not be removed is
  // always told of.
  for (const std::string& error : errors) Print(stderr, "qor: " + error + "\n");
  if (!errors.empty()) status = kError;
  if (arguments.json) {
    for (const PrunedBackup& backup : pruned)
      Print(stdout, BackupJson(*backup.record, backup.path));
    return;
  }
  if (arguments.quiet) return;
  // A file that held several backups frees its bytes once.
  std::unordered_map<std::string, std::uint64_t> files;
  // Keyed by the file's path, so backups that share a file count its size once: three backups in
  // one file of 5,000 bytes give "3 backups removed, 5,000 bytes".
  for (const PrunedBackup& backup : pruned) files[backup.path] = backup.record->size;
  std::uint64_t bytes = 0;
  for (const auto& [path, size] : files) bytes += size;
  Print(stdout, Count(pruned.size(), "backup", "backups") + " removed, " +
                    FormatValue(static_cast<double>(bytes), 0) + " bytes\n");
}

// The backup that --list-backups shows at `path`: the index's backup whose file it is.
// Throws FileError when it cannot be read.
const BackupRecord* NamedBackup(const BackupFolder& folder, const BackupIndex& index,
                                const std::string& path) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // waiting when the path is a pipe without a writer. The descriptor is needed twice: for its
  // contents and for its identity.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowFileError("read", "the backup", path, errno);
  struct stat st;
  std::string bytes;
  try {
    if (::fstat(fd, &st) != 0) ThrowFileError("read", "the backup", path, errno);
    // Comes before ReadAll, since a device or a pipe may have no end to read to.
    if (!S_ISREG(st.st_mode)) {
      ThrowFileError("read", "the backup", path, std::string_view("Not a regular file"));
    }
    bytes = ReadAll(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const std::string hash = Sha256Hex(bytes);
  const std::vector<BackupRecord>& records = index.records();
  // Goes from the last line of the index to the first, so when several records match, the latest
  // is taken. Comparing the size first spares most records the comparison of hashes.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (record->size != bytes.size() || record->sha256 != hash) continue;
    // Equal contents are not enough, as the same bytes may be kept in more than one file. The
    // record counts only if its own file has the device and inode of the one opened. &*record
    // turns the reverse iterator into a pointer into the index, which is also what is returned.
    const std::optional<BackupFolder::Found> found = folder.Find(*record, index.NumberOf(&*record));
    if (found && found->device == st.st_dev && found->inode == st.st_ino) return &*record;
  }
  return nullptr;
}

// First collects the pages and the notes about them, then puts all pages back in one call, then
// prints notes and summary. A PATH or a page that fails sets the status to 2 and leaves the others
// to go on.
int Restore(const Arguments& arguments, BackupFolder& folder, const BackupIndex& index) {
  int status = kAllCompressed;
  std::vector<PageToRestore> pages;
  // Runs in step with `pages`: each push_back on one needs its partner on the other, as the lines
  // further down are chosen by index.
  std::vector<char> named;  // by page: named itself, not found below a folder
  bool folders = false;
  std::vector<std::string> notes;  // printed after the pages' lines
  const std::string in_folder = " in \"" + folder.path() + "\"";
  if (arguments.restore_backup) {
    const std::string& backup = *arguments.restore_backup;
    if (const BackupRecord* record = NamedBackup(folder, index, backup)) {
      pages.push_back({record->page, record});
      named.push_back(true);
    } else {
      Print(stderr, "qor: " + backup + ": no backup that the index" + in_folder + " lists\n");
      status = kError;
    }
  }
  for (const std::string& path : arguments.paths) {
    // Inside the loop, so that a folder that cannot be read costs only its own pages.
    try {
      // A page named is brought back even when it is gone; of a folder only the pages that
      // are there are put back, for one removed on purpose is likely meant to stay so.
      if (!IsFolder(path)) {
        pages.push_back({PagePath(path)});
        named.push_back(true);
        continue;
      }
      folders = true;
      std::size_t gone = 0;
      for (std::string& page : BackedUpPages(path, index)) {
        struct stat st;
        // lstat looks at the name itself, so a link whose target is gone still counts as there.
        // Only ENOENT means gone; after any other error the page stays in the list, where its
        // failure is reported.
        if (::lstat(page.c_str(), &st) != 0 && errno == ENOENT) {
          ++gone;
        } else {
          pages.push_back({std::move(page)});
          named.push_back(false);
        }
      }
      std::size_t without = 0;
      PathCache cache;
      SiteWalker walker(path, arguments.walk);
      while (const std::optional<SiteEntry> page = walker.Next()) {
        // Asks under the real path and the path as typed, as BackedUpPages does, so a page known
        // only to older lines is not reported as lacking a backup.
        if (index.Of(PagePath(page->path, true, &cache)).empty() &&
            index.Of(TidyPath(AbsolutePath(page->path, &cache))).empty()) {
          ++without;
        }
      }
      if (gone > 0) {
        notes.push_back("qor: " + Count(gone, "page", "pages") + " of " + path +
                        (gone == 1 ? " has backups but no longer exists; name it to bring it back"
                                   : " have backups but no longer exist; name them to bring "
                                     "them back"));
      }
      if (without > 0) {
        notes.push_back("qor: " + Count(without, "page", "pages") + " of " + path +
                        (without == 1 ? " has" : " have") + " no backup" + in_folder);
      }
    } catch (const FileError& error) {
      Print(stderr, "qor: " + FileAndReason(error) + "\n");
      status = kError;
    }
  }
  // As a folder run of compressing: a line for each page named, or for every page with -v,
  // then a summary.
  std::size_t done = 0, restored = 0, unchanged = 0, failed = 0;
  RestorePages(folder, index, pages, arguments.jobs, [&](const RestoreOutcome& outcome) {
    // Relies on the outcomes coming in the order of `pages`, one for each. With --quiet the &&
    // stops before done++, so the index stands still, but then it is not used either.
    const bool told = !arguments.quiet && (named[done++] || arguments.verbose);
    switch (outcome.status) {
      case RestoreStatus::kRestored:
        ++restored;
        if (told) {
          Print(stdout, outcome.page + ": restored from " + outcome.backup + "\n");
        }
        break;
      case RestoreStatus::kUnchanged:
        ++unchanged;
        if (told) {
          Print(stdout, outcome.page + ": already as it was " +
                            std::string(WhyKept(outcome.record.reason)) + " (" +
                            outcome.record.time + "), nothing written\n");
        }
        break;
      case RestoreStatus::kFailed:
        // Failures are told even with --quiet, unlike the other two results.
        ++failed;
        Print(stderr, "qor: " + outcome.message + "\n");
        status = kError;
        break;
    }
  });
  if (!arguments.quiet) {
    for (const std::string& note : notes) Print(stderr, note + "\n");
    // Pages named one by one have had their lines already; a folder's pages have none without
    // --verbose, so the count stands in for them.
    if (folders) {
      std::string summary = Count(restored, "page", "pages") + " restored";
      if (unchanged > 0) summary += ", " + Count(unchanged, "page", "pages") + " as before already";
      if (failed > 0) summary += ", " + Count(failed, "page", "pages") + " failed";
      Print(stdout, summary + "\n");
    }
  }
  return status;
}

// Serves the three modes that work on kept backups. The index is read once and shared by all that
// follows, and its warnings come out first and leave the status alone.
int Backups(const Arguments& arguments) {
  BackupFolder folder(arguments.backup_folder, BackupFolder::Naming::kRunFolder);
  std::vector<std::string> warnings;
  const BackupIndex index(folder, warnings);
  for (const std::string& warning : warnings) Print(stderr, "qor: warning: " + warning + "\n");
  if (arguments.mode == Mode::kRestore) return Restore(arguments, folder, index);
  int status = kAllCompressed;
  std::vector<std::string> pages;
  for (const std::string& path : arguments.paths) {
    try {
      // For a PATH that is no folder this yields the page itself whether it has backups or not,
      // which is why the next test is needed. Such a page makes the status 2 while the others are
      // still listed or pruned.
      for (std::string& page : BackedUpPages(path, index)) {
        // Within a folder only the pages that have backups are taken.
        if (index.Of(page).empty()) {
          Print(stderr, "qor: " + page + ": no backup in \"" + folder.path() + "\"\n");
          status = kError;
        } else {
          pages.push_back(std::move(page));
        }
      }
    } catch (const FileError& error) {
      Print(stderr, "qor: " + FileAndReason(error) + "\n");
      status = kError;
    }
  }
  if (arguments.mode == Mode::kListBackups) {
    ListBackups(arguments, folder, index, pages);
  } else {
    PruneBackups(arguments, folder, index, pages, status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before anything opens a file. If descriptor 1 or 2 were closed, the next file opened
  // would take its number, and messages would be written into a page or a backup.
  if (!FillClosedStandardDescriptors()) {
    std::fprintf(stderr, "qor: cannot open /dev/null: %s\n", std::strerror(errno));
    return kError;
  }
  RemoveTemporariesOnSignals();
  GiveLargeBlocksBack();
  RaiseOpenFileLimit();
  try {
    const Arguments arguments = Parse(argc, argv);
    const int status = arguments.mode == Mode::kCompress ? Compress(arguments) : Backups(arguments);
    // What is still buffered may fail to be written only now. Flush then throws Stop, so a list
    // cut short by a full disk ends with 2 and not with the status of the run.
    Flush(stdout);
    return status;
  } catch (const UsageError& error) {
    // getopt_long has told of the option already when there is no message.
    if (!error.message.empty()) std::fprintf(stderr, "qor: %s\n", error.message.c_str());
    std::fputs(kTryHelp, stderr);
    return kError;
  } catch (const Stop& stop) {
    // Its message, if there was one, is out already, so nothing is added here.
    return stop.status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qor: %s\n", FileAndReason(error).c_str());
    return kError;
  }
}
