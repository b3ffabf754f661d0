// qor end to end: the program is run as a user would run it, in a folder of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "json.h"
#include "temp_folder.h"

namespace {

using tarvik::testing::FilesBelow;
using tarvik::testing::NamesIn;
using tarvik::testing::ReadBytes;
using tarvik::testing::TempFolder;
using tarvik::testing::WriteBytes;

// What one run of the program left behind. `status` is the exit code, or -1 when the shell did not
// exit normally.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Gives each test a folder of its own and a way to run the program in it. Qor keeps its standard
// streams in the files stdin, stdout and stderr there, so tests that list the folder must expect
// these three names. XDG_DATA_HOME points to "data" in the same folder, so a run without
// --backup-dir keeps its backups in data/tarvik/Backup and not in the user's own.
class QorTest : public ::testing::Test {
 protected:
  // Runs qor in the test's folder with `arguments` (trusted test text, given to the shell)
  // and `input` on standard input.
  Result Qor(const std::string& arguments, const std::string& input = "",
             const std::string& before = "") {
    // Written before each run, so that a test without input gives the program an empty file and
    // not the terminal.
    WriteBytes(dir / "stdin", input);
    // `before` stands after the cd, so a umask or ulimit in it acts on this run's shell.
    // `arguments` come last, because the shell handles redirections from left to right: a ">&-" or
    // ">/dev/full" in them takes the place of ">stdout".
    const std::string command = "cd '" + dir.path().string() + "' && " + before +
                                "XDG_DATA_HOME='" + (dir / "data") +
                                "' '" QOR_PATH "' <stdin >stdout 2>stderr " + arguments;
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadBytes(dir / "stdout"),
            ReadBytes(dir / "stderr")};
  }

  // The path the backups know `page`, relative to the test's folder, by.
  std::string PagePathOf(const std::string& page) {
    // The weak form accepts a page that no longer exists, which tests of a restore need. Links on
    // the way are resolved, as they are in the paths of the index.
    return std::filesystem::weakly_canonical(dir.path() / page).string();
  }

  // The newest backup of `page` that the index of the backup folder `folder` lists, both
  // relative to the test's folder; "" when it lists none.
  std::string BackupOf(const std::string& folder, const std::string& page) {
    const std::string real = PagePathOf(page);
    std::istringstream index(ReadBytes(dir / (folder + "/backups.index")));
    std::string found;
    for (std::string line; std::getline(index, line);) {
      std::vector<std::string> fields;
      // Splits the line at its tabs and keeps empty fields: "a\t" gives "a" and "". The bound is
      // `<=` so that the field after a tab at the very end is counted too.
      for (std::size_t at = 0; at <= line.size();) {
        const std::size_t tab = std::min(line.find('\t', at), line.size());
        fields.push_back(line.substr(at, tab - at));
        at = tab + 1;
      }
      // Field 1 is the page's path and field 2 its backup, relative to the backup folder. Later
      // lines overwrite `found`, so the newest wins, and a torn line with fewer than five fields
      // is passed over.
      if (fields.size() >= 5 && fields[1] == real) found = dir / (folder + "/" + fields[2]);
    }
    return found;
  }

  // The backups of `page` in "bk", as `qor --list-backups --json` gives them and a JSON
  // parser reads them: "reason: bytes of its file" each, oldest first. `paths`, when given,
  // gets the backups' paths.
  std::vector<std::string> Listed(const std::string& page,
                                  std::vector<std::string>* paths = nullptr) {
    const Result list = Qor("--backup-dir bk --list-backups --json " + page);
    EXPECT_EQ(list.status, 0) << list.err;
    std::istringstream lines(list.out);
    std::vector<std::string> listed;
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json backup;
      // A line that does not parse is reported with its text, which says more than an exception
      // that ends the test.
      EXPECT_NO_THROW(backup = nlohmann::json::parse(line)) << line;
      EXPECT_EQ(backup["type"], "backup") << line;
      const std::string path = backup["backup"].get<std::string>();
      if (paths != nullptr) paths->push_back(path);
      // The listed path is relative to the folder the program ran in. Reading the file through it
      // shows that the path leads to the backup and that its bytes are right.
      listed.push_back(backup["reason"].get<std::string>() + ": " + ReadBytes(dir / path));
    }
    return listed;
  }

  TempFolder dir;
};

// Runs two pages in place, checks the line for each and the total, and then the backup in the
// default folder. The first page shrinks from 29 to 24 bytes: 10 for the mark and 14 for "<p>
// Hello </p>".
TEST_F(QorTest, CompressesPagesInPlaceAndReportsEach) {
  WriteBytes(dir / "index.htm", "<p>\n  <!-- x -->\n\tHello\n</p>\n");  // 29 bytes
  // A page that grows: 4 bytes become 13, the mark's 10 and the 3 of "a b", so the saving is
  // printed as a negative number.
  WriteBytes(dir / "two.html", "a\nb\n");
  const Result result = Qor("index.htm two.html");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "index.htm: 29 -> 24 bytes (17.2% saved)\n"
            "two.html: 4 -> 13 bytes (-225.0% saved)\n"
            "2 pages: 2 compressed, 33 -> 37 bytes (-12.1% saved)\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadBytes(dir / "index.htm"), "<!--QOR--><p> Hello </p>");
  EXPECT_EQ(ReadBytes(BackupOf("data/tarvik/Backup", "index.htm")),
            "<p>\n  <!-- x -->\n\tHello\n</p>\n");
}

TEST_F(QorTest, GroupsThousandsInItsLine) {
  std::string page;
  // Each line has 16 bytes, so the page has 32,000. Compressed, a line takes 13 bytes and a blank,
  // 28,000 in all, less the last blank and plus the mark's 10: 28,009.
  for (int i = 0; i < 2000; ++i) page += "  <li>item</li>\n";
  WriteBytes(dir / "list.htm", page);
  // The quiet run writes to another file, so list.htm is still the original when the dry run below
  // measures it.
  const Result result = Qor("-q list.htm -o out.htm");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Qor("-n list.htm").out, "list.htm: 32,000 -> 28,009 bytes (12.5% saved)\n");
}

// An output of its own leaves the input as it was. The long option is given with "=" and ahead of
// the page.
TEST_F(QorTest, WritesToAnotherFileWithOutput) {
  WriteBytes(dir / "in.htm", " x \n");
  const Result result = Qor("--output=out.htm in.htm");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadBytes(dir / "in.htm"), " x \n");
  EXPECT_EQ(ReadBytes(dir / "out.htm"), "<!--QOR-->x");
}

TEST_F(QorTest, DryRunWritesNothing) {
  WriteBytes(dir / "in.htm", " x \n");
  const Result result = Qor("-n in.htm");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "in.htm: 4 -> 11 bytes (-175.0% saved)\n");
  EXPECT_EQ(ReadBytes(dir / "in.htm"), " x \n");
  // The whole folder is compared, so a backup folder or a leftover temporary file would show as
  // well. The three other names are the harness's own.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"in.htm", "stderr", "stdin", "stdout"}));
}

// The page takes standard output, so the report of its size has to go to standard error. No file
// is replaced, hence no backup folder appears.
TEST_F(QorTest, ReadsStandardInputAndWritesStandardOutput) {
  const Result result = Qor("-", "<b>\n  bold\n</b>\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "<!--QOR--><b> bold </b>");
  EXPECT_EQ(result.err, "-: 16 -> 23 bytes (-43.8% saved)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// A page already compressed is no failure and gives 0, a page refused or a folder without pages
// gives 1, and a path that cannot be read gives 2. With several paths the highest counts, and the
// remaining pages are still done.
TEST_F(QorTest, ExitsByTheWorstPage) {
  WriteBytes(dir / "good.htm", "x\n");
  WriteBytes(dir / "old.htm", "<!--QOR-->x");
  WriteBytes(dir / "empty.htm", "");
  struct Case {
    const char* arguments;
    int status;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"old.htm", 0, "qor: old.htm: This file is already compressed.\n"},
      {"empty.htm", 1, "qor: empty.htm: No HTML code to compress.\n"},
      {"old.htm empty.htm", 1,
       "qor: old.htm: This file is already compressed.\nqor: empty.htm: No HTML code to "
       "compress.\n"},
      {"missing.htm good.htm", 2, "qor: missing.htm: No such file or directory\n"},
      {"data", 1, "qor: data: no .htm or .html page below it\n"},
      {"fifo", 2, "qor: fifo: Not a regular file\n"},
  };
  // An empty folder at first. It is also XDG_DATA_HOME, so by the time its own case runs it holds
  // the backup of good.htm, whose name ends in ".bak" and so is not that of a page.
  std::filesystem::create_directories(dir.path() / "data");
  // Opening a FIFO for reading waits for a writer. The program has to look at the kind of file
  // first, or this case would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const Case& c : cases) {
    const Result result = Qor(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments;
    EXPECT_EQ(result.err, c.err) << c.arguments;
  }
  EXPECT_EQ(ReadBytes(dir / "good.htm"), "<!--QOR-->x") << "the other pages are still done";
}

TEST_F(QorTest, RefusesPagesInUtf16OrUtf32WithoutAMark) {
  // Joined byte by byte, the NULs around each line end would be trimmed as blanks, and
  // every character after the first line would shift.
  const std::string text = "<p>a</p>\n<p>b</p>\n";
  std::string utf16, utf32;
  for (char c : text) {
    // Written as lists of characters, because a string literal would end at its first NUL. The NUL
    // comes first in the 16-bit form and last in the 32-bit one, so both byte orders are met,
    // neither with a byte order mark.
    utf16 += std::string{0, c};
    utf32 += std::string{c, 0, 0, 0};
  }
  WriteBytes(dir / "utf16.htm", utf16);
  WriteBytes(dir / "utf32.htm", utf32);
  const Result result = Qor("utf16.htm utf32.htm");
  // A refusal, status 1, and not a failure to read. Both pages must keep their bytes.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "qor: utf16.htm: Unable to compress a UTF-16 file.\n"
            "qor: utf32.htm: Unable to compress a UTF-32 file.\n");
  EXPECT_EQ(ReadBytes(dir / "utf16.htm"), utf16);
  EXPECT_EQ(ReadBytes(dir / "utf32.htm"), utf32);
}

TEST_F(QorTest, ReportsAFailedBackupAndKeepsThePage) {
  WriteBytes(dir / "page.htm", "x\n");
  // A plain file where the backup folder's parent should be, so the folder cannot be made. Without
  // a backup the page must not be written.
  WriteBytes(dir / "blocked", "");
  const Result result = Qor("--backup-dir blocked/Backup page.htm");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "qor: blocked/Backup: cannot make the backup folder: Not a directory\n");
  EXPECT_EQ(ReadBytes(dir / "page.htm"), "x\n");
}

TEST_F(QorTest, MakesTheBackupFolderPrivate) {
  // A backup keeps its page's mode: a page open to all inside a folder of its owner's would
  // be open to all through its backup in a folder that others may enter.
  WriteBytes(dir / "page.htm", " p \n");
  // A folder that was there before the run keeps the mode its owner gave it; the private mode is
  // for folders the program makes itself.
  std::filesystem::create_directory(dir.path() / "mine");
  ASSERT_EQ(::chmod((dir / "mine").c_str(), 0755), 0);
  struct Case {
    const char* option;
    const char* folder;
    mode_t mode;
  };
  for (const Case& c :
       {Case{"", "data/tarvik/Backup", 0700}, Case{"--backup-dir new/bk", "new/bk", 0700},
        Case{"--backup-dir mine", "mine", 0755}}) {
    // Under this umask a folder made in the ordinary way would get 0755, so 0700 shows that the
    // program asks for the narrower mode itself.
    ASSERT_EQ(Qor(std::string("-q ") + c.option + " page.htm", "", "umask 022; ").status, 0)
        << c.folder;
    struct stat st;
    ASSERT_EQ(::stat((dir / c.folder).c_str(), &st), 0) << c.folder;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.folder;
    // Put back for the next case: a compressed page would be passed over, and no backup folder
    // would be needed.
    WriteBytes(dir / "page.htm", " p \n");
  }
}

// Each bad command line must end with status 2, one line that names the mistake, the hint about
// --help, and nothing on standard output. The cases cover unknown, ambiguous and incomplete
// options, values out of range, and options that exclude each other.
TEST_F(QorTest, RejectsBadArgumentsAsGetoptUsersExpect) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"", "qor: no PATH given"},
      {"--x a.htm", "qor: unrecognized option '--x'"},
      {"-z a.htm", "qor: invalid option -- 'z'"},
      {"--dry-run=1 a.htm", "qor: option '--dry-run' doesn't allow an argument"},
      {"--c a.htm", "qor: option '--c' is ambiguous; possibilities: '--check' '--careful'"},
      {"-o", "qor: option requires an argument -- 'o'"},
      {"-o out.htm a.htm b.htm", "qor: --output takes one page only"},
      {"--backup-dir= a.htm", "qor: --backup-dir needs a path, not an empty one"},
      {"-j 0 a.htm", "qor: --jobs needs a number from 1 to 1024, not '0'"},
      {"-o x -d y a.htm", "qor: --output and --output-dir exclude each other"},
      {"--check --restore a.htm", "qor: --check and --restore exclude each other"},
      {"--list-backups --restore a.htm", "qor: --list-backups and --restore exclude each other"},
      {"--restore -d out a.htm", "qor: --restore takes no --output-dir"},
      {"--check -o out.htm a.htm", "qor: --check takes no --output"},
      {"--plain --careful a.htm", "qor: --plain and --careful exclude each other"},
      {"--strict --careful a.htm", "qor: --strict and --careful exclude each other"},
      {"-q -v a.htm", "qor: --quiet and --verbose exclude each other"},
      {"--json -", "qor: --json takes standard output, so the page cannot go there"},
      {"--keep 2 a.htm", "qor: --keep and --older-than go with --prune-backups only"},
      {"--restore --older-than 3 a.htm",
       "qor: --keep and --older-than go with --prune-backups only"},
      {"--prune-backups --keep -1 a.htm", "qor: --keep needs a number from 0 to 1000000, not '-1'"},
      {"--restore --prune-backups a.htm", "qor: --restore and --prune-backups exclude each other"},
      {"--restore=bk/x.bak a.htm", "qor: --restore=BACKUP takes no PATH"},
      {"--restore=", "qor: --restore needs a path, not an empty one"},
      {"--prune-backups -n a.htm", "qor: --prune-backups takes no --dry-run"},
  };
  WriteBytes(dir / "a.htm", " a \n");
  for (const Case& c : cases) {
    const Result result = Qor(c.arguments);
    EXPECT_EQ(result.status, 2) << c.arguments;
    EXPECT_EQ(result.err, std::string(c.message) + "\nTry 'qor --help' for more information.\n")
        << c.arguments;
    EXPECT_EQ(result.out, "") << c.arguments;
  }
  // Checked once after the loop: had any of the refused command lines gone on to compress, the
  // page would have changed.
  EXPECT_EQ(ReadBytes(dir / "a.htm"), " a \n");
  const Result help = Qor("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: qor [options] PATH...")) << help.out;
  EXPECT_EQ(Qor("--version").out, "qor 1.0\n");
  // A report that never reaches the user is a failure.
  for (const char* arguments : {"--help", "--version", "page.htm"}) {
    // Written anew for each round, since the last one compresses it. Writing to /dev/full fails as
    // on a full disk, so status 2 shows that the program notices that its report was lost.
    WriteBytes(dir / "page.htm", "x\n");
    EXPECT_EQ(Qor(std::string(arguments) + " >/dev/full").status, 2) << arguments;
  }
}

// Collects the long options from the help text and looks for each in the manual and the readme, so
// an option added to the help cannot be forgotten in the other two.
TEST_F(QorTest, DescribesEveryOptionInItsHelpItsManualAndTheReadme) {
  const std::string help = Qor("--help").out;
  const std::string manual = ReadBytes(SOURCE_DIR "/src/cli/qor.1");
  const std::string readme = ReadBytes(SOURCE_DIR "/README.md");
  std::set<std::string> options;
  // The first find lands on the first option's line, and the later ones on each following line
  // that is indented by two blanks. From the second round on `at` is the newline before the line,
  // which is why the searches for the line's end begin at `at + 1`.
  for (std::size_t at = help.find("  -"); at != std::string::npos; at = help.find("\n  ", at + 1)) {
    for (std::size_t dash = help.find("--", at); dash < help.find('\n', at + 1);
         dash = help.find("--", dash + 2)) {
      std::size_t end = dash + 2;
      while (end < help.size() &&
             (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
        ++end;
      // A bare "--" without a name after it is not an option and is dropped.
      if (end > dash + 2) options.insert(help.substr(dash, end - dash));
    }
  }
  // Guards the parsing above: if the layout of the help changed and nothing was found, the loop
  // below would pass without checking anything.
  EXPECT_GE(options.size(), 15u) << help;
  // Whether `text` names `name` whole, not as the start of a longer option.
  const auto names = [](const std::string& text, const std::string& name) {
    // Goes on after a match that is too long: looking for "--output", a find inside "--output-dir"
    // is passed over and the next one is tried.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const std::string_view rest = std::string_view(text).substr(at + name.size());
      // A longer name goes on with a letter, a digit or a dash, which roff writes as \-.
      const bool longer = !rest.empty() && (std::isalnum(static_cast<unsigned char>(rest[0])) ||
                                            rest[0] == '-' || rest.starts_with("\\-"));
      if (!longer) return true;
    }
    return false;
  };
  for (const std::string& option : options) {
    std::string roff;
    // Spells the name as roff source does: "--dry-run" becomes "\-\-dry\-run", looked for right
    // after the switch to bold.
    for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(names(manual, "\\fB" + roff)) << option << " in qor.1";
    EXPECT_TRUE(names(readme, option)) << option << " in README.md";
  }
}

// Closes one standard stream at a time and expects status 2. With standard error closed there is
// nowhere to put a message, so that case has the status alone to go by.
TEST_F(QorTest, FailsToUseAStandardStreamThatWasClosed) {
  // A file the program opens takes the lowest free descriptor: with standard output closed,
  // the backup folder's lock became it and took the page.
  struct Case {
    const char* arguments;
    const char* err;
  };
  for (const Case& c : {
           Case{"-q -o /dev/stdout page.htm >&-",
                "qor: /dev/stdout: cannot write: Bad file descriptor\n"},
           Case{"-o /dev/stderr page.htm 2>&-", ""},
           Case{"page.htm >&-", "qor: cannot write standard output: Bad file descriptor\n"},
           Case{"-q - >&-", "qor: standard output: cannot write: Bad file descriptor\n"},
           Case{"-q - <&-", "qor: standard input: cannot read: Bad file descriptor\n"},
       }) {
    // Removed for each case, so that the files examined below come from this run.
    std::filesystem::remove_all(dir / "bk");
    WriteBytes(dir / "page.htm", " p \n");
    // The closing redirection in the arguments comes after the harness's own. The shell has
    // already made the file by then, so the test reads an empty one and not the text of an earlier
    // run.
    const Result result = Qor(std::string("--backup-dir bk ") + c.arguments, " p \n");
    EXPECT_EQ(result.status, 2) << c.arguments;
    EXPECT_EQ(result.err, c.err) << c.arguments;
    for (const std::string& name : FilesBelow(dir.path() / "bk")) {
      // The page's own backup is left out. The others, such as the lock and the index, must not
      // contain the mark, which would mean that the compressed page was written into them.
      if (!name.ends_with("/page.htm.bak")) {
        EXPECT_EQ(ReadBytes(dir / ("bk/" + name)).find("<!--QOR-->"), std::string::npos)
            << c.arguments << ": " << name;
      }
    }
  }
}

// Every file's bytes in a folder and the folders below it.
std::set<std::string> ContentsIn(const std::filesystem::path& folder) {
  // A set of bytes without names, for tests that ask whether an original survived anywhere. Files
  // with equal contents count once.
  std::set<std::string> contents;
  for (const std::string& name : FilesBelow(folder)) contents.insert(ReadBytes(folder / name));
  return contents;
}

// Three jobs may finish in any order, yet the report follows the order of the paths given and of
// the names in a folder. The folder holds a page in capitals, a page already compressed, a file
// that is no page, and a link to a folder outside.
TEST_F(QorTest, CompressesFoldersInAStableOrder) {
  std::filesystem::create_directories(dir.path() / "site/sub");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  WriteBytes(dir / "site/b.html", " b \n");
  WriteBytes(dir / "site/a.HTM", " a \n");
  WriteBytes(dir / "site/sub/c.htm", "<!--QOR-->c");
  WriteBytes(dir / "site/notes.txt", " notes \n");
  WriteBytes(dir / "elsewhere/d.htm", " d \n");
  std::filesystem::create_directory_symlink("../elsewhere", dir.path() / "site/link");
  WriteBytes(dir / "x.htm", " x \n");

  const Result result = Qor("-v -j 3 --backup-dir bk site x.htm");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "site/a.HTM: 4 -> 11 bytes (-175.0% saved)\n"
            "site/b.html: 4 -> 11 bytes (-175.0% saved)\n"
            "x.htm: 4 -> 11 bytes (-175.0% saved)\n"
            "4 pages: 3 compressed, 12 -> 33 bytes (-175.0% saved), 1 already compressed\n");
  // With -v a page passed over is named, and that on standard error; the report on standard output
  // just counts it.
  EXPECT_EQ(result.err, "qor: site/sub/c.htm: This file is already compressed.\n");
  EXPECT_EQ(ReadBytes(dir / "site/notes.txt"), " notes \n") << "not a page";
  EXPECT_EQ(ReadBytes(dir / "elsewhere/d.htm"), " d \n") << "links to folders are not followed";
}

// What lies below a folder goes to the same relative place below the output, without the folder's
// own name: site/sub/p.htm becomes out/sub/p.htm. A page named by itself goes to the top under its
// file name.
TEST_F(QorTest, MirrorsATreeWithoutTouchingIt) {
  std::filesystem::create_directories(dir.path() / "site/sub");
  WriteBytes(dir / "site/index.html", " i \n");
  WriteBytes(dir / "site/sub/p.htm", " p \n");
  WriteBytes(dir / "one.htm", " o \n");
  const Result result = Qor("-q -d out site one.htm");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadBytes(dir / "out/index.html"), "<!--QOR-->i");
  EXPECT_EQ(ReadBytes(dir / "out/sub/p.htm"), "<!--QOR-->p");
  EXPECT_EQ(ReadBytes(dir / "out/one.htm"), "<!--QOR-->o");
  EXPECT_EQ(ReadBytes(dir / "site/sub/p.htm"), " p \n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "no backup of an untouched page";
}

// Every file and link below a folder with its bytes or its target, by path; the files the
// test harness writes for each run are left out.
std::map<std::string, std::string> TreeIn(const std::filesystem::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().lexically_relative(folder).string();
    // These change with each run, so two trees taken before and after a run would differ without
    // them being left out.
    if (path == "stdin" || path == "stdout" || path == "stderr") continue;
    // Asked first, because is_directory() follows a link and would report a link to a folder as a
    // folder. The iterator itself does not go into such links.
    if (entry.is_symlink()) {
      tree[path] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else {
      tree[path] = entry.is_directory() ? "folder" : ReadBytes(entry.path().string());
    }
  }
  return tree;
}

// A small site with one page of each kind a run tells apart.
void WriteMixedSite(const TempFolder& dir) {
  // Starts from nothing, so that a case does not see what the one before it wrote. a.html
  // compresses without a warning, b.html is compressed already, c.html has a <pre> whose lines
  // matter, and d/e.html is empty and so refused.
  std::filesystem::remove_all(dir / "site");
  std::filesystem::create_directories(dir.path() / "site/d");
  WriteBytes(dir / "site/a.html", " a \n");
  WriteBytes(dir / "site/b.html", "<!--QOR-->b");
  WriteBytes(dir / "site/c.html", "<p>a</p>\n<pre>x\n  y</pre>\n");
  WriteBytes(dir / "site/d/e.html", "");
}

// Runs the same mixed site under each set of rules. The status is 1 throughout because of the
// empty page. Totals count compressed pages only: a.html has 4 bytes and c.html 26, together 30.
TEST_F(QorTest, TellsOfAFolderRunInWarningsErrorsAndASummary) {
  const std::string warning = "site/c.html:2: warning: 1 <pre> block would lose its line breaks\n";
  const std::string empty = "qor: site/d/e.html: No HTML code to compress.\n";
  const std::string held =
      "qor: site/c.html: Not compressed: joining its lines would change "
      "what it shows.\n";
  struct Case {
    const char* arguments;
    int status;
    std::string out;
    std::string err;
    std::string c_after;
  };
  // By default its <pre> keeps its line break and blanks and the page becomes 35 bytes. With
  // --plain the block is joined to "x y" and the page is 33 bytes, so the totals are 11 + 35 = 46
  // and 11 + 33 = 44.
  const std::string c = "<p>a</p>\n<pre>x\n  y</pre>\n";
  const Case cases[] = {
      {"site", 1,
       "4 pages: 2 compressed, 30 -> 46 bytes (-53.3% saved), 1 already compressed, 1 refused\n",
       empty, "<!--QOR--><p>a</p> <pre>x\n  y</pre>"},
      {"--plain site", 1,
       "4 pages: 2 compressed, 30 -> 44 bytes (-46.7% saved), 1 already compressed, 1 refused\n",
       warning + empty, "<!--QOR--><p>a</p> <pre>x y</pre>"},
      {"--strict site", 1,
       "4 pages: 1 compressed, 4 -> 11 bytes (-175.0% saved), 1 already compressed, 1 not "
       "compressed for their warnings, 1 refused\n",
       warning + held + empty, c},
      {"--check site", 1, "4 pages checked, 1 with warnings, 1 already compressed, 1 refused\n",
       warning + empty, c},
      {"-v site", 1,
       "site/a.html: 4 -> 11 bytes (-175.0% saved)\n"
       "site/c.html: 26 -> 35 bytes (-34.6% saved)\n"
       "4 pages: 2 compressed, 30 -> 46 bytes (-53.3% saved), 1 already compressed, 1 refused\n",
       "qor: site/b.html: This file is already compressed.\n" + empty,
       "<!--QOR--><p>a</p> <pre>x\n  y</pre>"},
      {"-q --plain site", 1, "", empty, "<!--QOR--><p>a</p> <pre>x y</pre>"},
  };
  for (const Case& k : cases) {
    WriteMixedSite(dir);
    const Result result = Qor(std::string("--backup-dir bk ") + k.arguments);
    EXPECT_EQ(result.status, k.status) << k.arguments;
    EXPECT_EQ(result.out, k.out) << k.arguments;
    // -q takes away the warning but not the refusal. The warning on c.html comes before the
    // refusal of d/e.html, in the order of the pages.
    EXPECT_EQ(result.err, k.err) << k.arguments;
    EXPECT_EQ(ReadBytes(dir / "site/c.html"), k.c_after) << k.arguments;
  }
}

TEST_F(QorTest, RunsAgainOverACompressedSiteWithoutComplaint) {
  WriteMixedSite(dir);
  // The empty page would be refused and make the status 1, so it goes; its folder d stays, now
  // empty.
  std::filesystem::remove(dir / "site/d/e.html");
  ASSERT_EQ(Qor("--backup-dir bk site").status, 0);
  const std::map<std::string, std::string> compressed = TreeIn(dir.path() / "site");
  for (const char* arguments : {"site", "--check site"}) {
    const Result again = Qor(std::string("--backup-dir bk ") + arguments);
    EXPECT_EQ(again.status, 0) << arguments;
    EXPECT_EQ(again.out, std::string(arguments) == "site"
                             ? "3 pages, all compressed already\n"
                             : "3 pages checked, 0 with warnings, 3 already compressed\n")
        << arguments;
    EXPECT_EQ(again.err, "") << arguments;
  }
  // Neither the second run nor the check may touch a byte of a site that is compressed already.
  EXPECT_EQ(TreeIn(dir.path() / "site"), compressed);

  // Into a mirrored tree, a second run finds everything current; the sources are an hour
  // old, beyond the time in which an edit could hide behind an equal stamp.
  for (const std::string& name : FilesBelow(dir.path() / "site")) {
    std::filesystem::last_write_time(
        dir.path() / "site" / name,
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const Result first = Qor("-d out site");
  EXPECT_EQ(first.status, 0);
  // The pages are copied to the new tree although there is nothing left to compress in them. The
  // second run below finds the copies current and says so in other words.
  EXPECT_EQ(first.out, "3 pages, all compressed already\n");
  std::map<std::string, std::string> pages = compressed;
  pages.erase("d");  // a folder that holds no file
  EXPECT_EQ(TreeIn(dir.path() / "out"), pages) << "a deployed site holds every page";
  const Result deployed = Qor("-d out site");
  EXPECT_EQ(deployed.status, 0);
  EXPECT_EQ(deployed.out, "3 up to date\n");
}

// Three ways to name standard output, with one result: the page alone goes there, the report moves
// to standard error, and the input is not changed.
TEST_F(QorTest, PutsOnlyThePageOnStandardOutput) {
  for (const char* output : {"-o /dev/stdout", "-o -", "--output=-"}) {
    WriteBytes(dir / "page.htm", " p \n");
    const Result result = Qor(std::string("--backup-dir bk ") + output + " page.htm");
    EXPECT_EQ(result.status, 0) << output;
    EXPECT_EQ(result.out, "<!--QOR-->p") << output;
    EXPECT_EQ(result.err, "page.htm: 4 -> 11 bytes (-175.0% saved)\n") << output;
    EXPECT_EQ(ReadBytes(dir / "page.htm"), " p \n") << output;
  }
}

TEST_F(QorTest, GivesEachOutcomeAsAJsonLine) {
  WriteMixedSite(dir);
  const Result result = Qor("--backup-dir bk --json --plain site");
  // The empty page makes the status 1. Its refusal is in the JSON lines, so standard error stays
  // empty.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  std::vector<nlohmann::json> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    ASSERT_NO_THROW(lines.push_back(nlohmann::json::parse(line))) << line;
  }
  // Must hold before the lines are taken by their index: four pages and the summary.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  // The names are bound to the elements of `lines` themselves and are not copies. The loop at the
  // end depends on that when it compares addresses to tell the summary from the pages.
  const auto& [a, b, c, e, summary] = std::tie(lines[0], lines[1], lines[2], lines[3], lines[4]);
  EXPECT_EQ(a["path"], "site/a.html");
  EXPECT_EQ(a["result"], "compressed");
  EXPECT_EQ(a["before"], 4);
  EXPECT_EQ(a["after"], 11);
  // The path given for the backup is usable as it stands from the folder the program ran in.
  EXPECT_EQ(ReadBytes(dir / a["backup"].get<std::string>()), " a \n");
  EXPECT_EQ(b["result"], "already compressed");
  EXPECT_TRUE(b["backup"].is_null());
  EXPECT_EQ(b["message"], "This file is already compressed.");
  EXPECT_EQ(c["result"], "compressed");
  ASSERT_EQ(c["warnings"].size(), 1u);
  EXPECT_EQ(c["warnings"][0]["line"], 2);
  EXPECT_EQ(c["warnings"][0]["kind"], "pre");
  EXPECT_EQ(c["warnings"][0]["count"], 1);
  EXPECT_EQ(e["path"], "site/d/e.html");
  EXPECT_EQ(e["result"], "empty");
  // Sizes and backups that do not exist are null and not 0 or an empty string, so a reader can
  // tell them from real values.
  EXPECT_TRUE(e["after"].is_null());
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["pages"], 4);
  EXPECT_EQ(summary["compressed"], 2);
  EXPECT_EQ(summary["already_compressed"], 1);
  EXPECT_EQ(summary["refused"], 1);
  EXPECT_EQ(summary["with_warnings"], 1);
  for (const nlohmann::json& line : lines) {
    EXPECT_EQ(line["type"], &line == &summary ? "summary" : "page");
  }
}

// An output folder may not be a source folder, lie in one, hold one, or lead a single page back
// onto itself. The cases spell these with "..", trailing slashes, links and folders not made yet,
// so comparing the paths as typed would miss several of them.
TEST_F(QorTest, RefusesAnOutputFolderThatMeetsItsSources) {
  std::filesystem::create_directories(dir.path() / "out/site");
  std::filesystem::create_directories(dir.path() / "dest");
  std::filesystem::create_directory_symlink("site", dir.path() / "link");
  // A link in the output folder that leads back to the source page: "dest" is another folder, yet
  // its page.htm is the very page that is read.
  std::filesystem::create_symlink("../page.htm", dir.path() / "dest/page.htm");
  struct Case {
    const char* arguments;
    const char* message;  // "" for a run that meets no source
  };
  const Case cases[] = {
      {"-d site site",
       "--output-dir 'site' is the folder 'site' it reads: its pages would be written over"},
      {"-d ./site/ site/sub/..",
       "--output-dir './site/' is the folder 'site/sub/..' it reads: its pages would be written "
       "over"},
      {"-d link site",
       "--output-dir 'link' is the folder 'site' it reads: its pages would be written over"},
      {"-n -d site site",
       "--output-dir 'site' is the folder 'site' it reads: its pages would be written over"},
      {"-d site/new/out site",
       "--output-dir 'site/new/out' lies inside the folder 'site' it reads: its results would "
       "be read as pages"},
      {"-d new/../site/sub site",
       "--output-dir 'new/../site/sub' lies inside the folder 'site' it reads: its results "
       "would be read as pages"},
      {"-d out page.htm out/site",
       "--output-dir 'out' holds the folder 'out/site' it reads: its results would land among "
       "its pages"},
      {"-d . page.htm", "--output-dir '.' would write the page 'page.htm' over itself"},
      {"-d site/sub/.. site/index.html",
       "--output-dir 'site/sub/..' would write the page 'site/index.html' over itself"},
      {"-d dest page.htm", "--output-dir 'dest' would write the page 'page.htm' over itself"},
      {"-d site/new page.htm", ""},
  };
  for (const Case& c : cases) {
    // Made anew for each case, as one of them writes below it. The link to "site" made above holds
    // a relative name, so it leads to the new folder again.
    std::filesystem::remove_all(dir / "site");
    std::filesystem::create_directories(dir.path() / "site/sub");
    WriteBytes(dir / "site/index.html", " i \n");
    WriteBytes(dir / "site/sub/p.htm", " p \n");
    WriteBytes(dir / "out/site/o.htm", " o \n");
    WriteBytes(dir / "page.htm", " x \n");
    // Taken just before the run and compared after it, which also shows that a refused run makes
    // neither a backup folder nor an output folder.
    const std::map<std::string, std::string> before = TreeIn(dir.path());
    const Result result = Qor(std::string("--backup-dir bk ") + c.arguments);
    // The last case is allowed: its output lies in "site", but the run reads page.htm and not that
    // folder.
    if (*c.message == '\0') {
      EXPECT_EQ(result.status, 0) << c.arguments << "\n" << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 2) << c.arguments;
    EXPECT_EQ(result.err,
              std::string("qor: ") + c.message + "\nTry 'qor --help' for more information.\n")
        << c.arguments;
    EXPECT_EQ(result.out, "") << c.arguments;
    EXPECT_EQ(TreeIn(dir.path()), before) << c.arguments << ": nothing is written";
  }
}

// Gives `path`, not following a link there, the modification time `seconds` ago, or the
// time `at` exactly.
void SetTime(const std::string& path, int seconds, const timespec* at = nullptr) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  // Only the modification time can be given exactly; the access time stays at now less `seconds`.
  times[1] = at != nullptr ? *at : times[0];
  // The link itself is stamped, not its target, so stamping a link does not alter the time of the
  // page behind it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat StatOf(const std::string& path) {
  // Starts as zeros, so a path that is not there gives zeros instead of leftover memory. lstat
  // describes a link itself and not its target.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Deploys a site whole: pages are compressed, other files and links are copied with their modes
// and targets, and a FIFO is skipped with a warning. Later parts check a copy that cannot be
// placed and a link that has since become a folder.
TEST_F(QorTest, DeploysASiteWithItsFilesLinksAndModes) {
  std::filesystem::create_directories(dir.path() / "site/img");
  // The picture's bytes contain a NUL, so their length of 9 is given; without it the string would
  // stop after "PNG".
  const std::map<std::string, std::pair<std::string, mode_t>> files = {
      {"index.html", {" i \n", 0644}},
      {"img/p.htm", {" p \n", 0644}},
      {"style.css", {"body { }\n", 0640}},
      {"img/logo.png", {std::string("\x89PNG\0\r\n\x1a\n", 9), 0600}},
      {"run.sh", {"#!/bin/sh\n", 0755}},
  };
  for (const auto& [name, file] : files) {
    WriteBytes(dir / ("site/" + name), file.first);
    ASSERT_EQ(::chmod((dir / ("site/" + name)).c_str(), file.second), 0);
  }
  std::filesystem::create_symlink("style.css", dir.path() / "site/home.css");
  std::filesystem::create_symlink("../index.html", dir.path() / "site/img/up");
  ASSERT_EQ(::mkfifo((dir / "site/pipe").c_str(), 0600), 0);
  // Only the folder, the two pages and nothing else: what --pages-only should leave. The full tree
  // adds three files and two links, the "5 files copied" of the summary.
  std::map<std::string, std::string> pages = {
      {"img", "folder"}, {"index.html", "<!--QOR-->i"}, {"img/p.htm", "<!--QOR-->p"}};
  std::map<std::string, std::string> site = pages;
  for (const char* name : {"style.css", "img/logo.png", "run.sh"})
    site[name] = files.at(name).first;
  site["home.css"] = "-> style.css";
  site["img/up"] = "-> ../index.html";

  // Another file system than the site's, where the bytes cannot be shared and are copied
  // through memory.
  std::string other = "/dev/shm/tarvik-test-XXXXXX";
  // mkdtemp runs only if the two folders are on different file systems, and it writes the real
  // name over the X's in `other`. Without a second file system the extra case is left out.
  const bool shm =
      StatOf("/dev/shm").st_dev != StatOf(dir.path()).st_dev && ::mkdtemp(other.data()) != nullptr;
  struct Case {
    std::string arguments;
    std::string out;
    const std::map<std::string, std::string>& tree;
    std::string summary;
    std::string err;
  };
  const std::string copied =
      "2 pages: 2 compressed, 8 -> 22 bytes (-175.0% saved), 5 files copied\n";
  const std::string warning =
      "qor: warning: site/pipe: not copied: no regular file, link or folder\n";
  std::vector<Case> cases = {
      {"-d out site", "out", site, copied, warning},
      {"--pages-only -d out site", "out", pages,
       "2 pages: 2 compressed, 8 -> 22 bytes (-175.0% saved)\n", ""},
  };
  if (shm) cases.push_back({"-d " + other + "/out site", other + "/out", site, copied, warning});
  for (const Case& c : cases) {
    const std::string out = c.out.starts_with('/') ? c.out : dir / c.out;
    std::filesystem::remove_all(out);
    // Under this umask a file made in the ordinary way would lose all rights for group and others,
    // so run.sh with 0755 in the output shows that the mode was copied on purpose.
    const Result result = Qor(c.arguments, "", "umask 077; ");
    EXPECT_EQ(result.status, 0) << c.arguments;
    EXPECT_TRUE(result.out.ends_with(c.summary)) << c.arguments << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.arguments;
    EXPECT_EQ(TreeIn(out), c.tree) << c.arguments;
    for (const auto& [name, file] : files) {
      // Pages are left out, and so is what this tree does not hold; the modes checked are those of
      // the plain copies.
      if (c.tree.count(name) == 0 || name.ends_with("htm") || name.ends_with("html")) continue;
      EXPECT_EQ(StatOf(out + "/" + name).st_mode & 07777, file.second)
          << c.arguments << ": " << name;
    }
  }
  if (shm) std::filesystem::remove_all(other);

  // A copy that cannot be put in place fails alone.
  std::filesystem::remove_all(dir / "out");
  // A folder stands where the copy of style.css belongs, so that one file fails and the status is
  // 2, while run.sh still arrives.
  std::filesystem::create_directories(dir.path() / "out/style.css");
  const Result blocked = Qor("-q -d out site");
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.err, "qor: out/style.css: cannot write: Is a directory\n");
  EXPECT_EQ(ReadBytes(dir / "out/run.sh"), "#!/bin/sh\n");

  // A link to a folder, copied as a link, that becomes a folder: its pages land in the tree,
  // not where the old link points.
  std::filesystem::remove_all(dir / "out");
  std::filesystem::create_directory(dir.path() / "elsewhere");
  // site and out lie side by side, so the relative target "../elsewhere" leads to the same folder
  // from the original link and from its copy.
  std::filesystem::create_directory_symlink("../elsewhere", dir.path() / "site/docs");
  ASSERT_EQ(Qor("-q -d out site").status, 0);
  ASSERT_TRUE(std::filesystem::is_symlink(dir / "out/docs"));
  std::filesystem::remove(dir / "site/docs");
  std::filesystem::create_directory(dir.path() / "site/docs");
  WriteBytes(dir / "site/docs/d.html", " d \n");
  EXPECT_EQ(Qor("-q -d out site").status, 0);
  EXPECT_EQ(ReadBytes(dir / "out/docs/d.html"), "<!--QOR-->d");
  // Had the old link in the output been followed, d.html would have landed here.
  EXPECT_EQ(NamesIn(dir.path() / "elsewhere"), std::vector<std::string>{});
}

// After a first deploy, six files are changed in ways that are easy to miss, and the second deploy
// must redo these and leave the others alone.
TEST_F(QorTest, RedoesOnlyWhatChangedOnASecondDeploy) {
  std::filesystem::create_directories(dir.path() / "site");
  for (const char* name : {"a.html", "b.html", "c.html", "fresh.html"}) {
    WriteBytes(dir / ("site/" + std::string(name)), std::string(" ") + name + " \n");
  }
  for (const char* name : {"kept.css", "grown.css", "touched.css"}) {
    WriteBytes(dir / ("site/" + std::string(name)), "x {}\n");
  }
  std::filesystem::create_symlink("a.html", dir.path() / "site/link.html");
  // An hour old, as a site's files mostly are; fresh.html just written.
  for (const std::string& name : FilesBelow(dir.path() / "site")) {
    // Old stamps can be relied on to tell an edit. fresh.html is left out because its case is
    // about a stamp too recent for that.
    if (name != "fresh.html") SetTime(dir / ("site/" + name), 3600);
  }
  WriteBytes(dir / "victim", "not yours");
  ASSERT_EQ(Qor("-q -d out site").status, 0);

  // One change to one file. `make` gets its path in the site and its path in the output, and
  // alters either.
  struct Change {
    const char* name;
    const char* why;
    std::function<void(const std::string& site, const std::string& out)> make;
  };
  // Kept to be put back after the edit. The new text has as many bytes as the old, so neither size
  // nor time gives the edit away.
  const timespec fresh_time = StatOf(dir / "site/fresh.html").st_mtim;
  const Change changes[] = {
      {"a.html", "its page edited", [](auto& site, auto&) { WriteBytes(site, " edited \n"); }},
      {"b.html", "its output edited",
       [](auto&, auto& out) {
         WriteBytes(out, "<!--QOR-->mine");
         SetTime(out, 60);
       }},
      {"c.html", "its output a planted link",
       [&](auto&, auto& out) {
         std::filesystem::remove(out);
         // The page's output is swapped for a link to another file. The run has to replace the
         // link; writing through it would overwrite "victim".
         std::filesystem::create_symlink(dir / "victim", out);
       }},
      {"fresh.html", "edited within its time's tick",
       [&](auto& site, auto&) {
         WriteBytes(site, " FRESH.html \n");
         SetTime(site, 0, &fresh_time);
       }},
      {"grown.css", "its file of another size under the same time",
       [](auto& site, auto&) {
         const timespec before = StatOf(site).st_mtim;
         WriteBytes(site, "x { y }\n");
         // The old time is put back, so the new size is the one sign of this change.
         SetTime(site, 0, &before);
       }},
      {"touched.css", "its file touched", [](auto& site, auto&) { SetTime(site, 10); }},
  };
  for (const Change& change : changes) {
    change.make(dir / ("site/" + std::string(change.name)),
                dir / ("out/" + std::string(change.name)));
  }
  // Taken once the changes are made, as a file removed before may give its inode to the next.
  std::map<std::string, std::pair<ino_t, std::int64_t>> before;
  for (const auto& [name, bytes] : TreeIn(dir.path() / "out")) {
    const struct stat st = StatOf(dir / ("out/" + name));
    // Inode and time in whole nanoseconds: a file written anew and moved into place changes the
    // first, a file written in place the second.
    before[name] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  // The four pages have 9, 9, 9 and 13 bytes, 40 in all, and come out as 16, 16, 16 and 20, which
  // is 68. grown.css and touched.css are copied; kept.css and the link are up to date.
  const Result second = Qor("-d out site");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            "4 pages: 4 compressed, 40 -> 68 bytes (-70.0% saved), 2 files copied, 2 up to date\n");
  EXPECT_EQ(ReadBytes(dir / "victim"), "not yours");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out/c.html"));
  EXPECT_EQ(ReadBytes(dir / "out/fresh.html"), "<!--QOR-->FRESH.html");
  EXPECT_EQ(ReadBytes(dir / "out/grown.css"), "x { y }\n");
  for (const auto& [name, was] : before) {
    const bool changed = std::any_of(std::begin(changes), std::end(changes),
                                     [&](const Change& c) { return name == c.name; });
    const struct stat st = StatOf(dir / ("out/" + name));
    const std::pair<ino_t, std::int64_t> now = {
        st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    // Holds both ways: a changed file must have been replaced, and an unchanged one must be the
    // very same file as before.
    EXPECT_EQ(now != was, changed) << name;
  }
}

// Names that begin with a dot are skipped unless --hidden is given, and --exclude takes out more
// by pattern. A plain name such as node_modules matches at any depth, while a pattern with a slash
// is matched against the path below the folder.
TEST_F(QorTest, SkipsHiddenAndExcludedNamesUnlessAsked) {
  const std::vector<std::string> all = {".#a.html",
                                        ".git/x.html",
                                        "a.html",
                                        "drafts/d.html",
                                        "drafts/sub/e.html",
                                        "lib/b.htm",
                                        "lib/node_modules/m.html",
                                        "node_modules/n.html",
                                        "s.css"};
  // Each case lists what is skipped, and this gives what is left of `all`.
  const auto without = [&](std::set<std::string> gone) {
    std::set<std::string> left;
    for (const std::string& name : all) {
      if (gone.count(name) == 0) left.insert(name);
    }
    return left;
  };
  const std::set<std::string> hidden = {".#a.html", ".git/x.html"};
  struct Case {
    const char* options;
    std::set<std::string> taken;  // of `all`, in place or in the output folder
  };
  const Case cases[] = {
      {"", without(hidden)},
      {"--hidden", without({})},
      {"--exclude node_modules",
       without({".#a.html", ".git/x.html", "lib/node_modules/m.html", "node_modules/n.html"})},
      {"--hidden --exclude 'drafts/*' --exclude '*.htm'",
       without({"drafts/d.html", "drafts/sub/e.html", "lib/b.htm"})},
      {"--exclude 'lib/*/*' --exclude .git",
       without({".#a.html", ".git/x.html", "lib/node_modules/m.html"})},
  };
  for (const Case& c : cases) {
    // The same names have to be chosen for a run in place and for a deploy.
    for (const bool deploy : {false, true}) {
      std::filesystem::remove_all(dir / "site");
      std::filesystem::remove_all(dir / "out");
      for (const std::string& name : all) {
        std::filesystem::create_directories((dir.path() / "site" / name).parent_path());
        WriteBytes(dir / ("site/" + name), " x \n");
      }
      const std::string arguments =
          std::string("-q --backup-dir bk ") + c.options + (deploy ? " -d out site" : " site");
      ASSERT_EQ(Qor(arguments).status, 0) << arguments;
      std::set<std::string> taken;
      for (const std::string& name : all) {
        // In a deploy a file was taken if it is in the output, and in place if its bytes changed.
        const bool done = deploy ? std::filesystem::exists(dir / ("out/" + name))
                                 : ReadBytes(dir / ("site/" + name)) != " x \n";
        if (done) taken.insert(name);
      }
      std::set<std::string> expected = c.taken;
      // Copied by a deploy, but left alone by a run in place, so no option makes it change there.
      if (!deploy) expected.erase("s.css");  // not a page
      EXPECT_EQ(taken, expected) << arguments;
    }
  }
}

// When two inputs lead to one output, the first one named keeps it and each later one fails with a
// message that names both. The sources hold their folder's name, so the output's text tells which
// of them was written.
TEST_F(QorTest, GivesNoTwoPagesOfARunOneOutput) {
  for (const char* folder : {"a", "b", "s1", "s2"}) {
    std::filesystem::create_directories(dir.path() / folder);
    WriteBytes(dir / (std::string(folder) + "/index.html"), std::string(" ") + folder + " \n");
  }
  WriteBytes(dir / "s1/x.htm", " x \n");
  // The page read from standard input goes to stdin.html in an output folder, so a real file of
  // that name meets it there.
  WriteBytes(dir / "stdin.html", " file \n");
  struct Case {
    const char* arguments;
    const char* err;
    const char* output_path;
    const char* output;
  };
  const Case cases[] = {
      {"-d out a/index.html b/index.html",
       "qor: b/index.html: its output out/index.html is already that of a/index.html\n",
       "out/index.html", "<!--QOR-->a"},
      {"-d out/ s1 s2/",
       "qor: s2/index.html: its output out/index.html is already that of s1/index.html\n",
       "out/index.html", "<!--QOR-->s1"},
      {"-d out a/index.html ./a/index.html",
       "qor: ./a/index.html: its output out/index.html is already that of a/index.html\n",
       "out/index.html", "<!--QOR-->a"},
      {"-d out s2/index.html s1 b/index.html",
       "qor: s1/index.html: its output out/index.html is already that of s2/index.html\n"
       "qor: b/index.html: its output out/index.html is already that of s2/index.html\n",
       "out/index.html", "<!--QOR-->s2"},
      {"-d out stdin.html -", "qor: -: its output out/stdin.html is already that of stdin.html\n",
       "out/stdin.html", "<!--QOR-->file"},
  };
  for (const Case& c : cases) {
    // Otherwise an output from the case before could pass for this one's.
    std::filesystem::remove_all(dir / "out");
    const Result result = Qor(std::string("-q ") + c.arguments, " stdin \n");
    EXPECT_EQ(result.status, 2) << c.arguments;
    EXPECT_EQ(result.err, c.err) << c.arguments;
    EXPECT_EQ(ReadBytes(dir / c.output_path), c.output)
        << c.arguments << ": the first page's stays";
  }
  EXPECT_EQ(ReadBytes(dir / "s1/x.htm"), " x \n") << "the sources are not touched";

  std::filesystem::remove_all(dir / "out");
  // s1 gives two pages of 5 and 4 bytes, 9 in all, which become 12 and 11, together 23. The index
  // page of s2 is counted as failed and adds nothing to the sizes.
  const Result counted = Qor("-d out s1 s2");
  EXPECT_EQ(counted.status, 2);
  EXPECT_TRUE(
      counted.out.ends_with("2 pages: 2 compressed, 9 -> 23 bytes (-155.6% saved), 1 failed\n"))
      << counted.out;
}

// Compresses and restores 63 pages in one run each and compares every byte.
TEST_F(QorTest, RestoresAFolderByteForByte) {
  std::filesystem::create_directories(dir.path() / "site/a");
  std::filesystem::create_directories(dir.path() / "site/b");
  // CRLF line ends, tabs, a comment and a byte order mark are lost or altered by compressing, so
  // getting them back shows that the backup was used.
  std::vector<std::pair<std::string, std::string>> pages = {
      {"site/a/index.html", "<p>\r\n\tone\r\n</p>\r\n"},
      {"site/b/index.html", "two\n<!-- x -->\n"},
      {"site/index.htm", "\xEF\xBB\xBF three \n"},
  };
  // Enough pages for a batch that shares its flushes, many of them under one backup name.
  for (int i = 0; i < 30; ++i) {
    pages.emplace_back("site/a/p" + std::to_string(i) + ".html",
                       " page " + std::to_string(i) + "\n");
    pages.emplace_back("site/b/p" + std::to_string(i) + ".htm",
                       " other " + std::to_string(i) + "\n");
  }
  for (const auto& [path, bytes] : pages) WriteBytes(dir / path, bytes);
  ASSERT_EQ(Qor("-q --backup-dir bk site").status, 0);
  // Makes sure the pages were changed at all; otherwise the restore below would prove nothing.
  ASSERT_EQ(ReadBytes(dir / "site/b/index.html"), "<!--QOR-->two");

  EXPECT_EQ(Qor("-q --backup-dir bk --restore site").status, 0);
  for (const auto& [path, bytes] : pages) EXPECT_EQ(ReadBytes(dir / path), bytes) << path;

  WriteBytes(dir / "site/new.htm", "n\n");
  const Result none = Qor("--backup-dir bk --restore site/new.htm");
  // A page that was not compressed yet has no backup, and naming it for a restore is a failure.
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err,
            "qor: Cannot restore \"" + (dir / "site/new.htm") + "\": No backup of it in \"bk\"\n");
}

// Builds the same history for each case, runs a restore or a prune on it, and checks the message,
// both pages, the list of backups and the number of run folders left. A compression and a restore
// both keep what they replace, and the reason noted with each backup decides what is put back and
// what is pruned.
TEST_F(QorTest, ListsRestoresAndPrunesBackupsByWhyTheyWereKept) {
  const std::string a1 = "<p> a1 </p>", a2 = "<p> a2 </p>", b = "<p> b </p>";
  const std::string a_restored = "restore: <!--QOR-->" + a1;
  // a.htm compressed, restored, edited and compressed again; b.htm compressed and restored.
  const std::vector<std::string> history = {"compress: " + a1, a_restored, "compress: " + a2};
  std::vector<std::string> restored = history;
  restored.push_back("restore: <!--QOR-->" + a2);
  // `runs` are carried out one after another and just the last one's output is checked. The
  // history leaves three run folders; a restore that replaces a page makes it four, and a prune
  // that empties a folder makes it one fewer.
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> runs;  // RESTORE stands for a.htm's backup kept before a restore
    std::string out;                // what the last run prints begins so
    std::string err;
    std::string a_after;
    std::vector<std::string> a_backups;
    std::string b_after;  // "" for none
    std::size_t run_folders;
  };
  // The plain prune removes 11 bytes for the first original of a.htm, 21 for its copy kept before
  // the restore, and 20 for that of b.htm, which makes 52. The folder of the restore is then empty
  // and goes, so two remain.
  const std::vector<Case> cases = {
      {"a restore puts back the page before its newest compression",
       nullptr,
       {"--restore site/a.htm"},
       PagePathOf("site/a.htm") + ": restored from bk/runs/",
       "",
       a2,
       restored,
       b,
       4},
      {"a second restore changes nothing",
       nullptr,
       {"--restore site/a.htm", "--restore site/a.htm"},
       PagePathOf("site/a.htm") + ": already as it was before compressing (",
       "",
       a2,
       restored,
       b,
       4},
      {"a backup named undoes a restore",
       nullptr,
       {"--restore=RESTORE"},
       PagePathOf("site/a.htm") + ": restored from bk/runs/",
       "",
       "<!--QOR-->" + a1,
       restored,
       b,
       4},
      {"a prune keeps each page's newest original",
       nullptr,
       {"--prune-backups site"},
       "3 backups removed, 52 bytes\n",
       "",
       "<!--QOR-->" + a2,
       {"compress: " + a2},
       b,
       2},
      {"and the newest ones it is asked to keep",
       nullptr,
       {"--prune-backups --keep 2 site/a.htm"},
       "1 backup removed, 11 bytes\n",
       "",
       "<!--QOR-->" + a2,
       {a_restored, "compress: " + a2},
       b,
       3},
      {"or only the old ones",
       [&] {
         // The first run's lines, b's original among them, are made years old.
         std::string index = ReadBytes(dir / "bk/backups.index");
         // Overwrites the year of the first line and then that of the second, the two backups of
         // the first run. The original of b.htm stays all the same, being the newest one it has.
         index.replace(0, 4, "2020");
         index.replace(index.find('\n') + 1, 4, "2020");
         WriteBytes(dir / "bk/backups.index", index);
       },
       {"--prune-backups --older-than 30 site"},
       "1 backup removed, 11 bytes\n",
       "",
       "<!--QOR-->" + a2,
       {a_restored, "compress: " + a2},
       b,
       3},
      {"a folder's restore counts its pages that are gone or have no backup",
       [&] {
         std::filesystem::remove(dir / "site/b.htm");
         WriteBytes(dir / "site/new.htm", "<p> new </p>");
       },
       {"--restore site"},
       "",
       "qor: 1 page of site has backups but no longer exists; name it to bring it back\n"
       "qor: 1 page of site has no backup in \"bk\"\n",
       a2,
       restored,
       "",
       4},
      {"a page named is brought back, its folder too",
       [&] { std::filesystem::remove_all(dir / "site"); },
       {"--restore site/b.htm"},
       PagePathOf("site/b.htm") + ": restored from bk/runs/",
       "",
       "",
       history,
       b,
       3},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "bk");
    std::filesystem::remove_all(dir / "site");
    std::filesystem::create_directories(dir.path() / "site");
    WriteBytes(dir / "site/a.htm", a1);
    WriteBytes(dir / "site/b.htm", b);
    ASSERT_EQ(Qor("-q --backup-dir bk site").status, 0);
    ASSERT_EQ(Qor("-q --backup-dir bk --restore site").status, 0);
    WriteBytes(dir / "site/a.htm", a2);
    // Compresses the edited page alone, so b.htm has no backup in the third run's folder.
    ASSERT_EQ(Qor("-q --backup-dir bk site/a.htm").status, 0);
    std::vector<std::string> paths;
    // Confirms the starting point and collects the backups' paths; the second of them, paths[1],
    // is the one kept before the restore.
    ASSERT_EQ(Listed("site/a.htm", &paths), history);
    if (c.before) c.before();

    Result result;
    for (std::string arguments : c.runs) {
      if (const std::size_t at = arguments.find("RESTORE"); at != std::string::npos) {
        // 7 is the length of the word replaced, so "--restore=RESTORE" becomes "--restore=" and
        // the backup's path.
        arguments.replace(at, 7, paths[1]);
      }
      result = Qor("--backup-dir bk " + arguments);
    }
    EXPECT_EQ(result.status, 0) << c.name << "\n" << result.err;
    EXPECT_TRUE(result.out.starts_with(c.out)) << c.name << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(ReadBytes(dir / "site/a.htm"), c.a_after) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir / "site/b.htm") ? ReadBytes(dir / "site/b.htm") : "",
              c.b_after)
        << c.name;
    EXPECT_EQ(Listed("site/a.htm"), c.a_backups) << c.name;
    // The folders are counted and not named, since their names differ from run to run.
    EXPECT_EQ(NamesIn(dir.path() / "bk/runs").size(), c.run_folders)
        << c.name << ": a run's folder left empty goes";
  }

  // For a person: the page, then a line for each backup, in columns.
  const Result list = Qor("--backup-dir bk --list-backups site/a.htm");
  EXPECT_TRUE(list.out.starts_with(PagePathOf("site/a.htm") + "\n  ")) << list.out;
  EXPECT_NE(list.out.find("11 bytes  before compressing  bk/runs/"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("21 bytes  before a restore    bk/runs/"), std::string::npos) << list.out;
}

TEST_F(QorTest, WritesJsonThatAParserReadsWhateverAPageIsNamed) {
  // A quote, a backslash and a tab, which JSON has to escape, then a byte that is not valid UTF-8
  // and a letter that is. The name has no single quote, so the shell commands below can wrap it in
  // them.
  const std::string name = "we\"ird\\na\tme\xff\xc3\xa9.htm";
  WriteBytes(dir / name, " p \n");
  ASSERT_EQ(Qor("-q --backup-dir bk '" + name + "'").status, 0);
  const Result list = Qor("--backup-dir bk --list-backups --json '" + name + "'");
  ASSERT_EQ(list.status, 0) << list.err;
  const nlohmann::json backup = nlohmann::json::parse(list.out);
  // The invalid byte comes out as the replacement character, since JSON text has to be UTF-8. The
  // valid letter after it must survive.
  EXPECT_EQ(backup["page"], PagePathOf(".") + "/we\"ird\\na\tme\xEF\xBF\xBD\xc3\xa9.htm");
  EXPECT_EQ(backup["size"], 4);
  EXPECT_EQ(backup["reason"], "compress");
}
TEST_F(QorTest, SkipsADamagedIndexLineWithAWarning) {
  WriteBytes(dir / "page.htm", " p \n");
  ASSERT_EQ(Qor("-q --backup-dir bk page.htm").status, 0);
  const std::string index = ReadBytes(dir / "bk/backups.index");
  WriteBytes(dir / "bk/backups.index", "garbage\n" + index + "2026-01-01T00:00:00Z\tcut");
  const Result list = Qor("--backup-dir bk --list-backups page.htm");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err,
            "qor: warning: bk/backups.index: line 1 is damaged, skipped\n"
            "qor: warning: bk/backups.index: line 3 is damaged, skipped\n");
  EXPECT_TRUE(list.out.starts_with(PagePathOf("page.htm") + "\n  ")) << list.out;
  EXPECT_NE(list.out.find("Z  4 bytes  before compressing  bk/runs/"), std::string::npos)
      << list.out;
  // The damage must not stand in the way of the entry that is whole.
  EXPECT_EQ(Qor("-q --backup-dir bk --restore page.htm").status, 0);
  EXPECT_EQ(ReadBytes(dir / "page.htm"), " p \n");
}

// A backup's path is the run's folder, then the page's own full path and ".bak". So two pages
// called index.html do not meet, nor do a page's backups from two runs.
TEST_F(QorTest, KeepsARunsBackupsInAFolderOfItsOwn) {
  // Pages whose names begin alike, or are alike, never share a backup's name.
  const std::vector<std::string> pages = {"site/a/index.html", "site/b/index.html",
                                          "site/fn.one.html", "site/fn.two.html"};
  std::filesystem::create_directories(dir.path() / "site/a");
  std::filesystem::create_directories(dir.path() / "site/b");
  for (const std::string& page : pages) WriteBytes(dir / page, " " + page + " \n");
  ASSERT_EQ(Qor("-q --backup-dir bk site").status, 0);
  WriteBytes(dir / "site/a/index.html", " edited \n");
  ASSERT_EQ(Qor("-q --backup-dir bk site/a/index.html").status, 0);

  // The order of the names need not be that of the runs, so the two are put in order below by what
  // they hold.
  std::vector<std::string> runs = NamesIn(dir.path() / "bk/runs");
  ASSERT_EQ(runs.size(), 2u) << "one folder a run";
  const std::string real = std::filesystem::canonical(dir.path()).string();
  // The first run's folder is the one that holds all its pages.
  if (!std::filesystem::exists(dir / ("bk/runs/" + runs[0] + real + "/site/fn.one.html.bak"))) {
    std::swap(runs[0], runs[1]);
  }
  for (const std::string& page : pages) {
    // The comparison is used as an index: the first page was compressed again, so its newest
    // backup is in runs[1], and those of the others are in runs[0].
    EXPECT_EQ(BackupOf("bk", page),
              dir / ("bk/runs/" + runs[page == pages[0]] + real + "/" + page + ".bak"))
        << page;
  }
  // The second run leaves the first original where it was.
  EXPECT_EQ(ReadBytes(dir / ("bk/runs/" + runs[0] + real + "/site/a/index.html.bak")),
            " site/a/index.html \n");
  EXPECT_EQ(ReadBytes(BackupOf("bk", "site/a/index.html")), " edited \n");
  // Besides the run folders, the backup folder holds its lock and its index and nothing else, so
  // no temporary file is left.
  EXPECT_EQ(NamesIn(dir.path() / "bk"),
            (std::vector<std::string>{".lock", "backups.index", "runs"}));
}

// Builds an index with two kinds of damage, half a line that stands alone and half a line glued to
// a good one, and expects each of the three pages to be restored.
TEST_F(QorTest, FindsABackupPastATornIndexLine) {
  WriteBytes(dir / "one.htm", " one \n");
  WriteBytes(dir / "two.htm", " two \n");
  WriteBytes(dir / "three.htm", " three \n");
  ASSERT_EQ(Qor("-q --backup-dir bk one.htm").status, 0);
  // A write cut short by a full disk leaves half a line; the next run's line starts anew.
  std::ofstream(dir / "bk/backups.index", std::ios::app) << "2026-01-01T00:00:00Z\t/half";
  ASSERT_EQ(Qor("-q --backup-dir bk two.htm").status, 0);
  // An index torn so before this version has the next line glued to the half.
  ASSERT_EQ(Qor("-q --backup-dir bk three.htm").status, 0);
  std::string index = ReadBytes(dir / "bk/backups.index");
  // Finds where the last line begins. The search starts before the final newline, at size - 2, or
  // it would stop at that newline itself.
  const std::size_t last = index.rfind('\n', index.size() - 2) + 1;
  index.insert(last, "2026-01-01T00:00:00Z\t/ha");
  WriteBytes(dir / "bk/backups.index", index);

  for (const char* page : {"one.htm", "two.htm", "three.htm"}) {
    // three.htm is the hard one, since its entry has to be recovered from a line that begins with
    // half of another.
    const Result restored = Qor("-q --backup-dir bk --restore " + std::string(page));
    EXPECT_EQ(restored.status, 0) << page << ": " << restored.err;
  }
  EXPECT_EQ(ReadBytes(dir / "two.htm"), " two \n");
  EXPECT_EQ(ReadBytes(dir / "three.htm"), " three \n");
  const Result none = Qor("--backup-dir bk --restore four.htm");
  EXPECT_EQ(none.err,
            "qor: warning: bk/backups.index: line 2 is damaged, skipped\n"
            "qor: warning: bk/backups.index: line 4 is damaged, skipped\n"
            "qor: Cannot restore \"" +
                (dir / "four.htm") +
                "\": No backup of it in \"bk\" (2 damaged lines of its index were skipped)\n");
}

TEST_F(QorTest, RestoresAFolderByAnySpellingAndOnlyWithinIt) {
  std::filesystem::create_directories(dir.path() / "site/sub");
  std::filesystem::create_directories(dir.path() / "other");
  WriteBytes(dir / "site/a.htm", " a \n");
  WriteBytes(dir / "site/sub/b.htm", " b \n");
  WriteBytes(dir / "other/x.htm", " x \n");
  WriteBytes(dir / "victim", "not yours");
  // Three pages named in roundabout ways. The index knows them by their resolved paths, so the
  // plain "site" below finds the first two, and the third is seen to lie outside.
  ASSERT_EQ(
      Qor("-q --backup-dir bk ./site//a.htm site/sub/../sub/b.htm site/../other/x.htm").status, 0);
  // Changed after the backup was made, so a restore that went beyond "site" would show.
  WriteBytes(dir / "other/x.htm", "edited since");

  const Result restored = Qor("--backup-dir bk --restore site");
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "2 pages restored\n") << "a folder gets a summary, not a line a page";
  EXPECT_EQ(ReadBytes(dir / "site/a.htm"), " a \n");
  EXPECT_EQ(ReadBytes(dir / "site/sub/b.htm"), " b \n");
  EXPECT_EQ(ReadBytes(dir / "other/x.htm"), "edited since") << "outside the folder";

  // A link planted where a page was is not written through.
  ASSERT_EQ(Qor("-q --backup-dir bk site/a.htm").status, 0);
  std::filesystem::remove(dir / "site/a.htm");
  std::filesystem::create_symlink(dir / "victim", dir / "site/a.htm");
  const Result planted = Qor("-q --backup-dir bk --restore site");
  // The link is refused with a failure, and the file it leads to keeps its bytes.
  EXPECT_EQ(planted.status, 2);
  EXPECT_EQ(planted.err, "qor: Cannot restore \"" + (dir / "site/a.htm") +
                             "\": It is a link now, and a restore writes through none\n");
  EXPECT_EQ(ReadBytes(dir / "victim"), "not yours");
}

// Starts 36 processes at once, 3 rounds of 12 folders, that share one backup folder. Each handles
// an index.html and an index.htm, so equal and nearly equal names meet from many sides, and each
// of the 72 originals must be found afterwards.
TEST_F(QorTest, LosesNoOriginalWhenRunsShareBackupNames) {
  // Runs at once, in processes and in threads, on pages whose backups share a name.
  constexpr int kFolders = 12;
  std::set<std::string> originals;
  std::string runs;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kFolders; ++i) {
      // Built piece by piece: GCC 12 warns wrongly of an overlap in the one-line form.
      std::string folder = "r";
      folder += std::to_string(round);
      folder += '/';
      folder += std::to_string(i);
      std::filesystem::create_directories(dir.path() / folder);
      const std::string page = "page " + folder + "\n";
      WriteBytes(dir / (folder + "/index.html"), page);
      WriteBytes(dir / (folder + "/index.htm"), "other " + page);
      originals.insert(page);
      originals.insert("other " + page);
      // Each run is put into the background, so they overlap instead of following one another.
      runs += "'" QOR_PATH "' -q --backup-dir bk " + folder + " & ";
    }
  }
  const std::string command = "cd '" + dir.path().string() + "' && { " + runs + "wait; }";
  // The closing `wait` keeps the test from looking before the last run has ended. The status is
  // the shell's own; lost originals are found by the comparison below.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Compared by contents, so the test does not depend on how the backups are named.
  const std::set<std::string> kept = ContentsIn(dir.path() / "bk");
  for (const std::string& original : originals) {
    EXPECT_TRUE(kept.count(original)) << "lost: " << original;
  }
}

// An output that is not an ordinary file has to be written into, not replaced by a new file of
// that name.
TEST_F(QorTest, WritesIntoWhatIsNoRegularFile) {
  WriteBytes(dir / "page.htm", " p \n");
  WriteBytes(dir / "log", "earlier\n");
  // Standard output is the log, opened for appending. Emptying it or putting a new file in its
  // place would lose the line "earlier".
  const Result appended = Qor("-q --backup-dir bk -o /dev/stdout page.htm >>log");
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(ReadBytes(dir / "log"), "earlier\n<!--QOR-->p") << "the log is appended to";

  // Opening a FIFO waits until both ends are there, so the program and its reader have to run at
  // the same time.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The shell runs qor in the background, and the reader in the folder the test started in.
  const Result fifo = Qor("-q --backup-dir bk -o fifo page.htm & cat '" + (dir / "fifo") + "' >'" +
                          (dir / "got") + "'; wait");
  EXPECT_EQ(ReadBytes(dir / "got"), "<!--QOR-->p");
  struct stat st;
  // lstat and the check of the kind show that no regular file was moved over the FIFO's name.
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is still one";
  EXPECT_EQ(ReadBytes(dir / "page.htm"), " p \n");
}

// The page lies in the backup folder itself and is named like a backup. Its original must still
// get a place of its own and not be overwritten by the result.
TEST_F(QorTest, KeepsTheOriginalOfAPageThatIsItsOwnBackup) {
  WriteBytes(dir / "page.bak", " original \n");
  const Result result = Qor("-q --backup-dir . page.bak");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadBytes(dir / "page.bak"), "<!--QOR-->original");
  EXPECT_EQ(ReadBytes(BackupOf(".", "page.bak")), " original \n");
}

// Checks mode, owner and an extended attribute on a page replaced in place and on its backup, and
// the mode alone on the backup of a page that was only read.
TEST_F(QorTest, KeepsOwnerModeAndAttributesOfPageAndBackup) {
  WriteBytes(dir / "page.htm", " p \n");
  ASSERT_EQ(::chmod((dir / "page.htm").c_str(), 0640), 0);
  // Not every file system takes such attributes, so the result decides whether they are checked
  // later.
  const bool has_attributes =
      ::setxattr((dir / "page.htm").c_str(), "user.note", "kept", 4, 0) == 0;
  // Giving a file to another owner needs root, so that part of the check applies under root alone.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "page.htm").c_str(), 65534, 65534), 0);
  }
  WriteBytes(dir / "other.htm", " o \n");
  ASSERT_EQ(::chmod((dir / "other.htm").c_str(), 0600), 0);

  ASSERT_EQ(Qor("-q --backup-dir bk page.htm").status, 0);
  ASSERT_EQ(Qor("-q --backup-dir bk -o out.htm other.htm").status, 0);  // a copied backup
  struct Case {
    const char* path;
    mode_t mode;
    bool attributes;
  };
  for (const Case& c : {Case{"page.htm", 0640, true}, Case{"backup of page.htm", 0640, true},
                        Case{"backup of other.htm", 0600, false}}) {
    // The words before the name are 10 characters long, so the path from the eleventh on is the
    // page whose backup is looked up.
    const std::string path = std::string_view(c.path).starts_with("backup of ")
                                 ? BackupOf("bk", c.path + 10)
                                 : dir / c.path;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    if (root && c.attributes) {
      EXPECT_EQ(st.st_uid, 65534u) << c.path;
    }
    char value[8] = {};
    if (has_attributes && c.attributes) {
      // The call returns the length of the value, 4 for "kept".
      EXPECT_EQ(::getxattr(path.c_str(), "user.note", value, sizeof value), 4) << c.path;
    }
  }
}

// A new output must get the mode that any program's new file would get in that folder: from the
// umask, or from the folder's default list, which takes the umask's place.
TEST_F(QorTest, GivesANewOutputTheModeOfAFileMadeThere) {
  // The output is open to its owner only until it is in place; then it takes what the umask
  // leaves, or what the folder's default access control list gives instead.
  WriteBytes(dir / "page.htm", " p \n");
  constexpr unsigned char kAny[] = {0xff, 0xff, 0xff, 0xff};
  // Packs one entry of a list into 8 bytes: tag and permissions in two bytes each, low byte first,
  // then an id of four bytes, all 0xff when none is given.
  const auto entry = [&](unsigned char tag, unsigned char permissions, std::string id = "") {
    return std::string{static_cast<char>(tag), 0, static_cast<char>(permissions), 0} +
           (id.empty() ? std::string(kAny, kAny + 4) : id);
  };
  // setfacl -d -m u::rwx,g::rwx,o::rx
  const std::string plain =
      std::string{2, 0, 0, 0} + entry(0x01, 7) + entry(0x04, 7) + entry(0x20, 5);
  // setfacl -d -m u::rwx,u:1234:rwx,g::rwx,m::rx,o::-
  const std::string named = std::string{2, 0, 0, 0} + entry(0x01, 7) +
                            entry(0x02, 7, std::string{'\xd2', 0x04, 0, 0}) + entry(0x04, 7) +
                            entry(0x10, 5) + entry(0x20, 0);
  bool lists = true;
  for (const auto& [folder, acl] : {std::pair{"plain", plain}, std::pair{"named", named}}) {
    std::filesystem::create_directory(dir.path() / folder);
    // Once one folder has failed, the short circuit keeps `lists` false. The cases that write into
    // these folders are then skipped, while those for the umask still run.
    lists = lists && ::setxattr((dir / folder).c_str(), "system.posix_acl_default", acl.data(),
                                acl.size(), 0) == 0;
  }
  struct Case {
    const char* umask;
    const char* output;
    mode_t mode;
  };
  // Starting from 0666, a umask of 027 leaves 0640. In "plain" the umask of 077 has no say: the
  // list allows rwx, rwx and r-x, and without execute rights that is 0664. In "named" the mask r-x
  // limits the group to reading and others get nothing, which is 0640.
  for (const Case& c : {Case{"027", "out.htm", 0640}, Case{"0", "out.htm", 0666},
                        Case{"077", "plain/out.htm", 0664}, Case{"0", "named/out.htm", 0640}}) {
    if (!lists && std::string_view(c.output).find('/') != std::string_view::npos) continue;
    // The test is about an output that does not exist yet, so the one from an earlier case must
    // go.
    std::filesystem::remove(dir / c.output);
    const Result result = Qor(std::string("-q --backup-dir bk -o ") + c.output + " page.htm", "",
                              std::string("umask ") + c.umask + "; ");
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat st;
    ASSERT_EQ(::stat((dir / c.output).c_str(), &st), 0) << c.output;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << c.umask << ", " << c.output;
  }
}

TEST_F(QorTest, FitsALongNameOnEveryRun) {
  // With ".bak" added the name would have 259 bytes, too many for the file system, so the backup
  // cannot simply be called after its page.
  const std::string name = std::string(251, 'p') + ".htm";  // 255 bytes, the most there is
  for (const char* bytes : {" first \n", " second \n", " third \n"}) {
    // New text each time, as a page that is compressed already would get no further backup.
    WriteBytes(dir / name, bytes);
    const Result result = Qor("-q --backup-dir bk " + name);
    EXPECT_EQ(result.status, 0) << bytes << result.err;
  }
  // The middle run's original is still there once, so the third run has not taken over its
  // backup's name.
  EXPECT_EQ(ContentsIn(dir.path() / "bk").count(" second \n"), 1u);
}

TEST_F(QorTest, KeepsTheBackupWholeAndListedWhenASignalEndsTheRun) {
  // The run waits for a reader of the FIFO with its backup made; a signal then ends it. The
  // page is as it was, and its backup is whole and listed, with nothing else left beside it.
  // (A FIFO is written into, so no file of the output is staged here: StagedFileTest shows
  // the hidden names removed on signals.)
  const std::string page = std::string(1 << 20, 'x') + "\n";
  WriteBytes(dir / "page.htm", page);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Started by fork and exec and not through Qor, because the shell would stand between the test
  // and the program, and the signal has to reach the program itself.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // If the folder or the program cannot be used, the child leaves by _exit, without running the
    // test program's own cleanup a second time.
    if (::chdir(dir.path().c_str()) == 0) {
      ::execl(QOR_PATH, "qor", "-q", "--backup-dir", "bk", "-o", "fifo", "page.htm", nullptr);
    }
    ::_exit(127);
  }
  // A limit of 20 seconds, so that a run which makes no backup fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The index lists the backup once it is on disk, just before the output is opened.
  while (BackupOf("bk", "page.htm").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The run must be seen to have ended by the signal, not by an exit code of its own.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // No stdin, stdout or stderr here, as Qor was not used. A temporary file left beside the page
  // would appear in this list.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"bk", "fifo", "page.htm"}));
  EXPECT_EQ(ReadBytes(dir / "page.htm"), page);
  const std::string backup = BackupOf("bk", "page.htm");
  ASSERT_FALSE(backup.empty()) << "listed";
  EXPECT_EQ(ReadBytes(backup), page) << "whole";
  // The backup's path is cut down to the part below "bk/", the form in which FilesBelow gives its
  // names.
  EXPECT_EQ(
      FilesBelow(dir.path() / "bk"),
      (std::vector<std::string>{".lock", "backups.index", backup.substr((dir / "bk/").size())}));
}

TEST_F(QorTest, RemovesWhatAKilledRunLeftInAFolderItWritesIn) {
  // Killed outright between naming its output and renaming it, a run leaves the name, on
  // every file system; a run whose process is still there is left alone.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string left = ".tarvik-" + std::to_string(gone) + "-x.tmp";
  // The test's own number, whose process is surely alive while the program looks.
  const std::string running = ".tarvik-" + std::to_string(::getpid()) + "-y.tmp";
  WriteBytes(dir / left, "half");
  WriteBytes(dir / running, "half");
  WriteBytes(dir / "page.htm", " p \n");
  // The run works on page.htm in the same folder, and so comes across both leftovers.
  const Result result = Qor("-q --backup-dir bk page.htm");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir / left));
  EXPECT_TRUE(std::filesystem::exists(dir / running));
}

TEST_F(QorTest, NamesThePageWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
  {
    std::ofstream page(dir / "big.htm", std::ios::binary);
    // 300 blocks of 1 MiB make a page of about 300 MiB, more than the limit below leaves room for.
    const std::string lines(1 << 20, '\n');
    for (int i = 0; i < 300; ++i) page << lines;
  }
  // ulimit -v counts in units of 1,024 bytes, so the program gets about 195 MiB of address space.
  // It has to report the page by name and end with status 2, not crash.
  const Result result = Qor("-q --backup-dir bk big.htm", "", "ulimit -v 200000; ");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "qor: big.htm: cannot read: Cannot allocate memory\n");
}

// Runs one page with a <pre> through each set of rules. Without an option the result is that of
// --careful, with the block kept; --plain joins it and warns; --check and --strict leave the page
// alone and give status 1.
TEST_F(QorTest, WarnsChecksRefusesOrKeepsWhatJoiningWouldChange) {
  const std::string page = "<p>a</p>\n<pre>x\n  y</pre>\n";
  const std::string warning = "page.htm:2: warning: 1 <pre> block would lose its line breaks\n";
  struct Case {
    const char* arguments;
    int status;
    std::string err;
    std::string page_after;
    bool backup;
  };
  const std::string refusal =
      "qor: page.htm: Not compressed: joining its lines would change what it shows.\n";
  // -q silences the warning under --plain and --strict, but the refusal is still printed. A backup
  // is expected exactly where the page is written.
  const std::vector<Case> cases = {
      {"", 0, "", "<!--QOR--><p>a</p> <pre>x\n  y</pre>", true},
      {"--careful", 0, "", "<!--QOR--><p>a</p> <pre>x\n  y</pre>", true},
      {"--plain", 0, warning, "<!--QOR--><p>a</p> <pre>x y</pre>", true},
      {"--check", 1, warning, page, false},
      {"--strict", 1, warning + refusal, page, false},
      {"-q --plain", 0, "", "<!--QOR--><p>a</p> <pre>x y</pre>", true},
      {"-q --strict", 1, refusal, page, false},
  };
  for (const Case& c : cases) {
    // Removed, so that a backup found below can only be this case's.
    std::filesystem::remove_all(dir / "bk");
    WriteBytes(dir / "page.htm", page);
    const Result result = Qor(std::string("--backup-dir bk ") + c.arguments + " page.htm");
    EXPECT_EQ(result.status, c.status) << c.arguments;
    EXPECT_EQ(result.err, c.err) << c.arguments;
    EXPECT_EQ(ReadBytes(dir / "page.htm"), c.page_after) << c.arguments;
    EXPECT_EQ(!BackupOf("bk", "page.htm").empty(), c.backup) << c.arguments;
  }
  WriteBytes(dir / "plain.htm", "<p>\n  plain\n</p>\n");
  // The counterpart to the --check case above: a page whose lines can be joined without a change
  // gives status 0.
  EXPECT_EQ(Qor("--check plain.htm").status, 0) << "nothing to warn about";
}

// The style sheet is a file of its own that the page links to. One rule makes a <div> keep its
// line breaks, and the other has a selector that the program reports as unread.
TEST_F(QorTest, TellsOfWhatCssMakesPreformattedAndOfSelectorsItCannotRead) {
  std::filesystem::create_directories(dir.path() / "site/css");
  WriteBytes(dir / "site/css/api.css",
             ".sig { white-space: pre-wrap } :is(.a) { white-space: pre }");
  WriteBytes(dir / "site/page.htm",
             "<link rel=stylesheet href=\"css/api.css\">\n<p>\n<div class=sig>f(a,\n  b)</div>\n");
  // Reduces the first line of the output, which is the page's, to its warnings as "kind@line", so
  // that a test can compare them in one string.
  const auto kinds = [](const Result& result) {
    const nlohmann::json page = nlohmann::json::parse(result.out.substr(0, result.out.find('\n')));
    std::string text;
    for (const auto& warning : page["warnings"]) {
      text += warning["kind"].get<std::string>() + "@" +
              std::to_string(warning["line"].get<int>()) + " ";
    }
    return text;
  };

  const Result check = Qor("--check --json site/page.htm");
  EXPECT_EQ(kinds(check), "css preformatted@3 css unread selector@1 ");
  const Result careful = Qor("--backup-dir bk --json site/page.htm");
  EXPECT_EQ(careful.status, 0);
  // One warning fewer: the lines of the <div> are now kept, so nothing is lost there. The unread
  // selector remains, since its effect is not known.
  EXPECT_EQ(kinds(careful), "css unread selector@1 ");
  EXPECT_EQ(
      ReadBytes(dir / "site/page.htm"),
      "<!--QOR--><link rel=stylesheet href=\"css/api.css\"> <p> <div class=sig>f(a,\n  b)</div>");
}

// Gives the program the same large page once as a file and once through a pipe, and expects equal
// output and equal warnings.
TEST_F(QorTest, WarnsOfALargePageThatComesThroughAPipeAsOfItsFile) {
  // Several megabytes, so that the pipe's page is searched in parts while it is read; the
  // <pre> opened before the cut stays open across it.
  std::string page = "\xEF\xBB\xBF<p>a</p>\n<pre>\n";
  while (page.size() < (std::size_t{9} << 20)) page += "<span class=\"x\">line</span>\n";
  // The tab and the <textarea> come after the long block, so finding them shows that the search
  // still knows where it is once the block has closed.
  page += "</pre>\n<b>a\tb</b>\n<textarea>\nx\ny</textarea>\n";
  WriteBytes(dir / "stdin", page);
  // The text ends inside the quotes around the program's path; what is added to it begins with the
  // closing quote.
  const std::string run = "cd '" + dir.path().string() + "' && XDG_DATA_HOME=data '" QOR_PATH;
  ASSERT_EQ(std::system((run + "' --plain - <stdin >file.out 2>file.err").c_str()), 0);
  // cat stands in between so that standard input is a real pipe, which has no size to ask for and
  // cannot be read twice.
  ASSERT_EQ(std::system(("cd '" + dir.path().string() +
                         "' && cat stdin | '" QOR_PATH "' --plain - >pipe.out 2>pipe.err")
                            .c_str()),
            0);
  EXPECT_EQ(ReadBytes(dir / "pipe.err"), ReadBytes(dir / "file.err"));
  EXPECT_EQ(ReadBytes(dir / "pipe.out"), ReadBytes(dir / "file.out"));
  const std::string err = ReadBytes(dir / "file.err");
  for (const char* warning : {"-:2: warning: 1 <pre> block would lose its line breaks",
                              "warning: 1 tab between two characters would be removed",
                              "warning: 1 <textarea> would lose its line breaks"}) {
    EXPECT_NE(err.find(warning), std::string::npos) << warning << " in\n" << err;
  }
}

}  // namespace
