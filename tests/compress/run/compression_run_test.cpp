/*
 * Runs whole compressions on real files in a temporary folder and checks what is left on disk: the
 * output, the backups, their index and the absence of temporary files. Most tests call Run, which
 * takes a page from reading to writing; two also call Read on its own, followed by Drop or Finish,
 * to look at warnings or to stop in between. A page compressed in place then begins with the
 * marker and would be refused, so tests that run it again write its bytes afresh first. Tests that
 * need other options or an unused run declare a local run that hides the fixture's.
 */
#include "compression_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backup.h"
#include "file_io.h"
#include "restore.h"
#include "run_test_folders.h"
#include "temp_folder.h"
#include "testing.h"

namespace tarvik {
namespace {

using testing::FilesBelow;
using testing::NamesIn;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

class CompressionRunTest : public testing::RunTestFolders {
 protected:
  // Works on the fixture's line buffer and backup folder. GoogleTest builds a new fixture for each
  // test, so the last output remembered here does not pass from one test to the next.
  CompressionRun run{memo1, {backup_folder}};
};

TEST_F(CompressionRunTest, CompressesInPlaceAfterKeepingABackup) {
  const std::string page = "<html>\r\n\t<!-- menu -->\r\n  <p>Hi</p>  \r\n</html>\r\n";
  const std::string path = Page("index.htm", page);
  const RunOutcome outcome = run.Run(path, path);

  EXPECT_EQ(outcome.status, RunStatus::kCompressed);
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(outcome.output_path, path);
  EXPECT_EQ(outcome.backup_path, Backup("index.bak"));
  // The comment's line is empty once cleaned and leaves no blank behind; the other three lines are
  // trimmed and joined by single blanks.
  EXPECT_EQ(ReadBytes(path), "<!--QOR--><html> <p>Hi</p> </html>");
  EXPECT_EQ(ReadBytes(Backup("index.bak")), page);
  EXPECT_EQ(run.LastOutputFile(), path);
  EXPECT_EQ(CountLines(memo1.Text()), 0u) << "the line buffer is let go";
  // The page is alone in its folder, so a temporary file left beside it would show here.
  EXPECT_EQ(NamesIn(dir.path() / "site"), std::vector<std::string>{"index.htm"});

  // A link to the page is followed, and stays a link.
  const std::string link = dir / "site/link.htm";
  std::filesystem::create_symlink(path, link);
  // The page holds the marker from the first run, and without new bytes the second would be
  // refused as already compressed.
  WriteBytes(path, "x");
  EXPECT_EQ(run.Run(link, link).status, RunStatus::kCompressed);
  EXPECT_EQ(ReadBytes(path), "<!--QOR-->x");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(CompressionRunTest, BacksUpALargePageExactlyWhileCompressingIt) {
  // Many slices of the backup's writing; every line changes under compression, the UTF-8
  // mark's bytes among them.
  std::string page = "\xEF\xBB\xBF";
  // Goes on until the page has 20 MiB; the number in each line makes a lost, doubled or misplaced
  // slice change the bytes.
  for (int i = 0; page.size() < (20u << 20); ++i) {
    page += "\t<li>" + std::to_string(i) + "<!-- n --></li>  \r\n";
  }
  const std::string path = Page("large.htm", page);
  run.Run(path, path);

  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(ReadBytes(Backup("large.bak")) == page) << "the backup is the page as it was";
  const std::string compressed = ReadBytes(path);
  // The UTF-8 mark has to stay the file's first three bytes, so the marker goes behind it.
  EXPECT_TRUE(compressed.starts_with("\xEF\xBB\xBF<!--QOR--><li>0</li> <li>1</li>"));
  EXPECT_TRUE(compressed.ends_with("</li>"));
}

TEST_F(CompressionRunTest, ReportsSizesInBytesOfTheFiles) {
  struct Case {
    const char* name;
    std::string page;
    std::string result;
    double percent_saved;
  };
  // Growth gives a negative percentage: 6 bytes become the 10 of the marker and 5 of text, so (6 -
  // 15) / 6 is -150 percent. In the last case 16 bytes become 25, the 3 of the UTF-8 mark being
  // counted on both sides. A page of blank lines gets no marker, and its empty output counts as
  // 100 percent saved.
  const std::vector<Case> cases = {
      {"LF line ends", "  aaaa\n\n  bbbb\n", "<!--QOR-->aaaa bbbb", (15.0 - 19.0) / 15 * 100},
      {"a few short lines: it grows", "a\nb\nc\n", "<!--QOR-->a b c", (6.0 - 15.0) / 6 * 100},
      {"blank lines only: an empty file", "\n \n\t\n", "", 100},
      {"the UTF-8 mark in front of the marker", "\xEF\xBB\xBF<p>caf\xC3\xA9</p>\n",
       "\xEF\xBB\xBF<!--QOR--><p>caf\xC3\xA9</p>", (16.0 - 25.0) / 16 * 100},
  };
  for (const Case& c : cases) {
    const std::string path = Page("p.html", c.page);
    const std::string out = dir / "site/out.html";
    const RunOutcome outcome = run.Run(path, out);
    EXPECT_EQ(ReadBytes(out), c.result) << c.name;
    EXPECT_EQ(outcome.original_size, c.page.size()) << c.name;
    EXPECT_EQ(outcome.compressed_size, c.result.size()) << c.name;
    EXPECT_DOUBLE_EQ(PercentSaved(outcome.original_size, outcome.compressed_size), c.percent_saved)
        << c.name;
    EXPECT_EQ(ReadBytes(path), c.page) << c.name;
    // The cases share one file name, so this also shows that p.bak holds the newest page and not
    // that of an earlier case.
    EXPECT_EQ(ReadBytes(Backup("p.bak")), c.page) << c.name;
  }
  // An empty original must not be divided by: 0.0 / 0 would give NaN, which equals nothing.
  EXPECT_EQ(PercentSaved(0, 0), 0) << "nothing to save";
}

TEST_F(CompressionRunTest, RefusesPagesItMustNotCompress) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool empties_last_output;
  };
  // The UTF-16 pages are built with a length, as they hold NULs that would end a C string early.
  // The page with both literals fixes the order of the checks, since its message can name one
  // reason.
  const std::vector<Case> cases = {
      {"empty page", "", "No HTML code to compress.", false},
      {"Ravelcoded page", "<script>startit()</script>", "Unable to compress a Ravelcoded file.",
       true},
      {"Ravelcoded inside a comment", "<!-- startit() -->", "Unable to compress a Ravelcoded file.",
       true},
      {"compressed before", "<!--QOR--><p>x</p>", "This file is already compressed.", true},
      {"compressed before, behind the UTF-8 mark", "\xEF\xBB\xBF<!--QOR--><p>x</p>",
       "This file is already compressed.", true},
      {"both literals: Ravelcode first", "<!--QOR-->startit()",
       "Unable to compress a Ravelcoded file.", true},
      {"UTF-16 little-endian", std::string("\xFF\xFE<\0p\0>\0", 8),
       "Unable to compress a UTF-16 file.", true},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0<", 4), "Unable to compress a UTF-16 file.",
       true},
  };
  const std::string earlier = Page("earlier.htm", "<p>earlier</p>\n");
  for (const Case& c : cases) {
    CompressionRun run(memo1, {backup_folder});
    // A run that succeeds comes first, so that the refusal has a remembered output either to empty
    // or to leave alone.
    run.Run(earlier, earlier);
    ASSERT_EQ(run.LastOutputFile(), earlier) << c.name;

    const std::string path = Page("refused.htm", c.bytes);
    const std::string out = dir / "site/refused-out.htm";
    const RunOutcome outcome = run.Run(path, out);
    // A page without bytes has a status of its own, kEmpty, and is the one case here that leaves
    // the last output as it was.
    EXPECT_EQ(outcome.status, c.bytes.empty() ? RunStatus::kEmpty : RunStatus::kRefused) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_EQ(outcome.AlreadyCompressed(), c.message == kAlreadyCompressed) << c.name;
    EXPECT_EQ(run.LastOutputFile(), c.empties_last_output ? "" : earlier) << c.name;
    EXPECT_EQ(ReadBytes(path), c.bytes) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Backup("refused.bak"))) << c.name;
    // The successful run before the refusal left a backup, so the folder is not empty; what counts
    // is that no name in it comes from the refused page.
    for (const std::string& name : Backups()) {
      EXPECT_TRUE(name.starts_with("earlier.bak")) << c.name << ": " << name << " is left";
    }
    std::filesystem::remove(earlier);
    // The run at the top of the loop compressed this file in place, so the next case needs its
    // plain bytes again.
    WriteBytes(earlier, "<p>earlier</p>\n");
  }
}

TEST_F(CompressionRunTest, NamesBackupsAfterTheBaseName) {
  struct Case {
    const char* file;
    const char* backup;
  };
  // The base name ends at the first dot, not the last: "my.page.html" gives "my". For
  // ".hidden.htm" nothing stands before that dot, which leaves ".bak" alone.
  const std::vector<Case> cases = {
      {"page.html", "page.bak"},
      {"my.page.html", "my.bak"},
      {"index", "index.bak"},
      {".hidden.htm", ".bak"},
  };
  for (const Case& c : cases) {
    // The file's name is part of its text, so a backup made from another case's page would be
    // noticed.
    const std::string path = Page(c.file, "<b>\n" + std::string(c.file) + "\n");
    run.Run(path, path);
    EXPECT_EQ(ReadBytes(Backup(c.backup)), "<b>\n" + std::string(c.file) + "\n") << c.file;
  }
}

TEST_F(CompressionRunTest, KeepsEveryDifferentOlderBackup) {
  std::filesystem::create_directories(dir.path() / "other");
  const std::string a_htm = Page("a.htm", "first\n");
  const std::string a_html = Page("a.html", "second\n");
  const std::string other = dir / "other/a.htm";
  WriteBytes(other, "third\n");

  // The output goes elsewhere, so a.htm keeps its bytes and can be run a second time.
  run.Run(a_htm, dir / "site/out1.htm");
  run.Run(a_htm, dir / "site/out2.htm");  // the same bytes again: nothing to keep
  run.Run(a_html, a_html);
  // This page lies in another folder, yet its base name is "a" as well, so it competes for the
  // same a.bak.
  run.Run(other, other);

  // The newest backup has the plain name. "second" moved "first" to a.bak.1, then "third" moved
  // "second" to a.bak.2, so a higher number means a newer backup.
  EXPECT_EQ(Backups(), (std::vector<std::string>{"a.bak", "a.bak.1", "a.bak.2"}));
  EXPECT_EQ(ReadBytes(Backup("a.bak.1")), "first\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak.2")), "second\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak")), "third\n");

  // A name taken by hand is never replaced, and a number removed by hand is not given
  // again: the highest stays the newest.
  WriteBytes(Backup("a.bak.3"), "kept by hand");
  const std::string again = Page("a.xhtml", "fourth\n");
  run.Run(again, again);
  EXPECT_EQ(ReadBytes(Backup("a.bak.3")), "kept by hand");
  // "third" had to leave a.bak, and as 3 was taken by hand it went to 4.
  EXPECT_EQ(ReadBytes(Backup("a.bak.4")), "third\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak")), "fourth\n");
  std::filesystem::remove(Backup("a.bak.2"));
  const std::string last = Page("a.shtml", "fifth\n");
  run.Run(last, last);
  EXPECT_FALSE(std::filesystem::exists(Backup("a.bak.2")));
  // Number 2 is free by now, but filling it would make "fourth" look older than "third" in
  // a.bak.4; it gets 5, one above the highest.
  EXPECT_EQ(ReadBytes(Backup("a.bak.5")), "fourth\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak")), "fifth\n");
}

TEST_F(CompressionRunTest, MakesAMissingBackupFolder) {
  const std::string path = Page("p.htm", "x\n");
  // Removes the backup folder's parent too, so the run has to make more than one level.
  std::filesystem::remove_all(dir.path() / "data");
  run.Run(path, path);
  EXPECT_EQ(ReadBytes(Backup("p.bak")), "x\n");
}

TEST_F(CompressionRunTest, ReportsProgressInStagesAndBytes) {
  // About 2.5 MB in lines of 7 bytes: three chunks of a megabyte or so.
  std::string page;
  // One digit a line keeps each at 7 bytes, which makes the page 2,520,000 bytes.
  for (int i = 0; i < 360'000; ++i) page += "line " + std::to_string(i % 10) + "\n";
  const std::string path = Page("long.htm", page);
  using Report = std::tuple<Stage, std::uint64_t, std::uint64_t>;
  // A run that may be stopped keeps its backup once the page is compressed, since keeping it
  // may renumber an older one; any other keeps it first, to hash it while it compresses.
  for (const bool stoppable : {false, true}) {
    // The first round compressed the file in place, so the second needs the page back. Its bytes
    // are in long.bak already, and the two backup reports are expected all the same.
    WriteBytes(path, page);
    std::stop_source stop;
    std::vector<Report> reports;
    RunControl control;
    // A token that comes from no stop_source can never be asked to stop, and this is what tells
    // the two kinds of run apart.
    if (stoppable) control.stop = stop.get_token();
    control.progress = [&](Stage stage, std::uint64_t done, std::uint64_t total) {
      reports.emplace_back(stage, done, total);
    };
    const RunOutcome outcome = run.Run(path, path, control);
    ASSERT_EQ(outcome.status, RunStatus::kCompressed) << stoppable;
    const std::uint64_t size = page.size();
    // The marker, then each line's 6 bytes, a blank between two.
    ASSERT_EQ(outcome.compressed_size, 10 + 360'000 * 7 - 1) << stoppable;

    const std::vector<Report> backup = {{Stage::kBackup, 0, size}, {Stage::kBackup, size, size}};
    // Stops the test here if there are fewer than two reports, as end() - 2 would then point
    // before the vector's start.
    ASSERT_GE(reports.size(), 2u) << stoppable;
    const auto first = reports.begin();
    // The two backup reports come last in a stoppable run and first in any other. Once they are
    // checked they are erased, and the rest can be read in pairs whichever order it was.
    const auto backup_at = stoppable ? reports.end() - 2 : first;
    EXPECT_EQ(std::vector(backup_at, backup_at + 2), backup) << stoppable;
    reports.erase(backup_at, backup_at + 2);

    // Once a chunk: the page's bytes taken, then the result's written, against the page.
    ASSERT_GE(reports.size(), 6u) << stoppable << ": a report a chunk";
    // The loop below reads reports[i + 1], which an odd count would put past the end.
    ASSERT_EQ(reports.size() % 2, 0u) << stoppable;
    std::uint64_t taken = 0;
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < reports.size(); i += 2) {
      const auto& [stage, done, total] = reports[i];
      EXPECT_EQ(stage, Stage::kCompress) << stoppable << " " << i;
      EXPECT_EQ(total, size) << stoppable << " " << i;
      // Strictly greater, so a report that brings no new bytes fails too.
      EXPECT_GT(done, taken) << stoppable << " " << i;
      taken = done;
      const auto& [write_stage, write_done, write_total] = reports[i + 1];
      EXPECT_EQ(write_stage, Stage::kWrite) << stoppable << " " << i;
      // The total is the page's size even for written bytes. This page grows by the marker, so the
      // last report is 2,520,009 written against a total of 2,520,000: done may exceed total in
      // this stage.
      EXPECT_EQ(write_total, size) << stoppable << " " << i;
      EXPECT_GT(write_done, written) << stoppable << " " << i;
      written = write_done;
    }
    EXPECT_EQ(taken, size) << stoppable;
    EXPECT_EQ(written, outcome.compressed_size) << stoppable;
  }
}

TEST_F(CompressionRunTest, RemembersTheOutputAsAnAbsolutePath) {
  const std::string path = Page("rel.htm", "x\n");
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "site");
  run.Run(path, "out.htm");
  std::filesystem::current_path(before);
  // Checked after the folder has changed back: a path kept as "out.htm" would by now point
  // somewhere else.
  EXPECT_EQ(run.LastOutputFile(), dir / "site/out.htm");
  EXPECT_EQ(ReadBytes(run.LastOutputFile()), "<!--QOR-->x");
}

TEST_F(CompressionRunTest, KeepsTheTargetsLinkAndPermissions) {
  const std::string path = Page("in.htm", "x\n");
  const std::string real = dir / "site/real.htm";
  const std::string link = dir / "site/link.htm";
  WriteBytes(real, "old");
  ::chmod(real.c_str(), 0640);
  // The link's target is relative, so it has to be resolved from the link's own folder and not
  // from the working folder.
  std::filesystem::create_symlink("real.htm", link);

  run.Run(path, link);
  // Renaming a new file over the link's own name would replace the link and leave real.htm with
  // its old text.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), "<!--QOR-->x");
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // A new file under the common umask of 022 would get 0644, so 0640 shows that the mode was taken
  // over from the file replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CompressionRunTest, KeepsWhatTheOutputReplacesWhenAskedTo) {
  const std::string page = "<p>in</p>\n";
  struct Case {
    const char* name;
    std::string output;  // relative to the site
    bool keep_replaced;
    std::vector<std::string> backups;
    std::string replaced_backup;  // of these, the one of what the output replaced
  };
  // A replaced file gets a backup when it is a file other than the page: the page itself, a
  // symbolic link to it and a hard link to it add none. With other/in.htm both want in.bak; the
  // page is kept first and then moves to in.bak.1 when the replaced file is kept.
  const std::vector<Case> cases = {
      {"another file", "old.htm", true, {"in.bak", "old.bak"}, "old.bak"},
      {"another file through a link", "old-link.htm", true, {"in.bak", "old.bak"}, "old.bak"},
      {"another file of the same base name",
       "other/in.htm",
       true,
       {"in.bak", "in.bak.1"},
       "in.bak"},
      {"the page itself", "in.htm", true, {"in.bak"}, ""},
      {"a link to the page", "in-link.htm", true, {"in.bak"}, ""},
      {"another name of the page", "in-hard.htm", true, {"in.bak"}, ""},
      {"a new file", "new.htm", true, {"in.bak"}, ""},
      {"another file, not asked to", "old.htm", false, {"in.bak"}, ""},
  };
  const std::string site = dir / "site";
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "data");
    std::filesystem::remove_all(site);
    const std::string input = Page("in.htm", page);
    std::filesystem::create_directories(site + "/other");
    WriteBytes(site + "/old.htm", "old output\n");
    WriteBytes(site + "/other/in.htm", "other output\n");
    std::filesystem::create_symlink("old.htm", site + "/old-link.htm");
    std::filesystem::create_symlink("in.htm", site + "/in-link.htm");
    std::filesystem::create_hard_link(input, site + "/in-hard.htm");
    const std::string output = site + "/" + c.output;
    // Read before the run overwrites it; a missing output counts as empty.
    const std::string before = std::filesystem::exists(output) ? ReadBytes(output) : "";

    CompressionRun run(memo1, {backup_folder, c.keep_replaced});
    const RunOutcome outcome = run.Run(input, output);
    EXPECT_EQ(outcome.status, RunStatus::kCompressed) << c.name;
    EXPECT_EQ(ReadBytes(output), "<!--QOR--><p>in</p>") << c.name;
    EXPECT_EQ(Backups(), c.backups) << c.name;
    EXPECT_EQ(outcome.replaced_backup_path,
              c.replaced_backup.empty() ? "" : Backup(c.replaced_backup))
        << c.name;

    // One index line each, the page's first; each finds its bytes as they were.
    BackupFolder folder(backup_folder);
    std::vector<std::string> warnings;
    const std::vector<BackupRecord> records = folder.Records(warnings);
    EXPECT_TRUE(warnings.empty()) << c.name;
    std::vector<std::string> pages;
    for (const BackupRecord& record : records) pages.push_back(record.page);
    std::vector<std::string> expected_pages = {input};
    if (!c.replaced_backup.empty()) expected_pages.push_back(PagePath(output));
    // Stops here on a mismatch, because records[0] and records[1] are used below.
    ASSERT_EQ(pages, expected_pages) << c.name;
    // In the case of equal base names this backup has moved to in.bak.1 since it was made, and its
    // record must still lead to it.
    EXPECT_EQ(folder.Find(records[0])->bytes, page) << c.name;
    if (c.replaced_backup.empty()) continue;
    EXPECT_EQ(ReadBytes(Backup(c.replaced_backup)), before) << c.name;
    EXPECT_EQ(folder.Find(records[1])->path, Backup(c.replaced_backup)) << c.name;

    // What it replaced can be put back.
    RestorePages(
        folder, BackupIndex(records), {{PagePath(output)}}, 1, [&](const RestoreOutcome& done) {
          EXPECT_EQ(done.status, RestoreStatus::kRestored) << c.name << ": " << done.message;
        });
    EXPECT_EQ(ReadBytes(output), before) << c.name;
  }
}

// A write that stops half-way: files may grow to `limit` bytes only.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so an object of this class should live no longer than
  // the run it is meant for.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
    // with EFBIG instead, which is the "File too large" in the expected messages.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    // Lowers the soft limit alone. An unprivileged process may raise it again up to the hard
    // limit, but could not undo a lowered hard one.
    small.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Puts back the limit and the signal's handler, also when an exception leaves the scope.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST_F(CompressionRunTest, LosesNothingWhenAFileCannotBeWritten) {
  std::string page;
  for (int i = 0; i < 5000; ++i) page += "a\n";  // 10000 bytes; compressed: 10009
  struct Case {
    const char* name;
    std::string output;  // "" writes over the input
    rlim_t size_limit;   // 0: none
    bool block_backup_folder;
    std::string message;  // with {site} and {backup} for the folders
  };
  const std::string site = dir / "site";
  // The limits pick the file that fails. The page has 10000 bytes and its result 10009, so 4096
  // stops the backup, while 10004 lets the whole backup through and stops the output 5 bytes
  // before its end.
  const std::vector<Case> cases = {
      {"backup folder blocked by a file", "", 0, true,
       "Cannot make the backup folder \"" + backup_folder + "\": Not a directory"},
      {"output folder missing", site + "/none/out.htm", 0, false,
       "Cannot write \"" + site + "/none/out.htm\": No such file or directory"},
      {"output is a folder", site + "/folder", 0, false,
       "Cannot write \"" + site + "/folder\": Is a directory"},
      {"backup stops half-way", site + "/old.htm", 4096, false,
       "Cannot write the backup \"" + backup_folder + "/big.bak\": File too large"},
      {"output stops half-way", site + "/old.htm", 10004, false,
       "Cannot write \"" + site + "/old.htm\": File too large"},
      {"output over the input stops half-way", "", 10004, false,
       "Cannot write \"" + site + "/big.htm\": File too large"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "data");
    std::filesystem::remove_all(site);
    const std::string input = Page("big.htm", page);
    std::filesystem::create_directories(site + "/folder");
    WriteBytes(site + "/old.htm", "old output");
    if (c.block_backup_folder) {
      std::filesystem::create_directories(dir.path() / "data/tarvik");
      // Takes the backup folder's name with a plain file, so the folder cannot be made.
      WriteBytes(backup_folder, "a file where the folder should be");
    }
    const std::vector<std::string> site_before = NamesIn(site);
    const std::string output = c.output.empty() ? input : c.output;

    CompressionRun run(memo1, {backup_folder});
    try {
      // Lives in the try block: unwinding ends it before the handler runs, so the checks that
      // follow read and write without a limit.
      FileSizeLimit limit(c.size_limit != 0 ? c.size_limit : RLIM_INFINITY);
      run.Run(input, output);
      // Reached when Run returns without throwing, which is a failure in all of these cases.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    EXPECT_EQ(ReadBytes(input), page) << c.name;
    EXPECT_EQ(ReadBytes(site + "/old.htm"), "old output") << c.name;
    EXPECT_EQ(NamesIn(site), site_before) << c.name << ": no temporary file left";
    // In the blocked case the backup folder is a plain file, so there is no index in it to read.
    if (!c.block_backup_folder) {
      // A backup that stays is listed, and none is the page's own file, which an edit of the
      // page would change too.
      const std::string index = ReadBytes(Backup("backups.index"));
      struct stat page_stat;
      ASSERT_EQ(::stat(input.c_str(), &page_stat), 0);
      for (const std::string& name : Backups()) {
        // The tabs on both sides make the whole name match; a bare "big.bak" would also be found
        // inside "big.bak.1".
        EXPECT_NE(index.find("\t" + name + "\t"), std::string::npos) << c.name << ": " << name;
        struct stat st;
        ASSERT_EQ(::stat(Backup(name).c_str(), &st), 0);
        // Equal inode numbers would mean a hard link to the page, and writing to the page in place
        // would then alter its backup.
        EXPECT_NE(st.st_ino, page_stat.st_ino) << c.name << ": " << name;
      }
    }
    // The output is remembered although the run failed, unlike after most refusals.
    EXPECT_EQ(run.LastOutputFile(), output) << c.name;
    EXPECT_EQ(CountLines(memo1.Text()), 0u) << c.name;
  }
}

TEST_F(CompressionRunTest, ReadsTheSheetsAPageLinksAfreshEachRun) {
  const std::string path =
      Page("api.htm",
           "<link rel=stylesheet href=css/sig.css>\n<link rel=stylesheet href=css/fifo.css>\n"
           "<link rel=stylesheet href=css/missing.css>\n<div class=sig>f(a,\n  b)</div>\n<p>c\n "
           "d</p>\n");
  std::filesystem::create_directories(dir.path() / "site/css");
  WriteBytes(dir / "site/css/sig.css", ".sig { white-space: pre-wrap }");
  // Read as a sheet, a FIFO would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((dir / "site/css/fifo.css").c_str(), 0600), 0);
  const std::string out = dir / "out.htm";
  const std::string links =
      "<!--QOR--><link rel=stylesheet href=css/sig.css> <link rel=stylesheet href=css/fifo.css> "
      "<link rel=stylesheet href=css/missing.css> ";

  // Read gives an outcome when the run is already over; none means that the page is loaded and
  // Finish may follow. Here its warnings are looked at and Drop ends the run instead.
  ASSERT_FALSE(run.Read(path, out, {}));
  ASSERT_EQ(run.warnings().size(), 1u);
  EXPECT_EQ(run.warnings()[0].kind, WarningKind::kCssPreformatted);
  EXPECT_EQ(run.warnings()[0].first_line, 4u);
  run.Drop();

  // Holds for the runs that follow, which turn from warning about preformatted text to keeping its
  // line breaks.
  run.SetCareful(true);
  EXPECT_EQ(run.Run(path, out).status, RunStatus::kCompressed);
  // The sheet now covers .sig, so the div keeps its line break and blanks while the paragraph is
  // joined into one line.
  EXPECT_EQ(ReadBytes(out), links + "<div class=sig>f(a,\n  b)</div> <p>c d</p>");
  WriteBytes(dir / "site/css/sig.css", "p { white-space: pre-line }");
  EXPECT_EQ(run.Run(path, out).status, RunStatus::kCompressed);
  // With the sheet rewritten the two change places. A sheet remembered from the run before would
  // still give the earlier output.
  EXPECT_EQ(ReadBytes(out), links + "<div class=sig>f(a, b)</div> <p>c\n d</p>");
  WriteBytes(dir / "site/css/sig.css", "[title] { white-space: pre-line }");
  const RunOutcome unread = run.Run(path, out);
  ASSERT_EQ(unread.warnings.size(), 1u);
  EXPECT_EQ(unread.warnings[0].kind, WarningKind::kCssUnreadSelector);
  EXPECT_EQ(unread.warnings[0].first_line, 1u);
}

TEST_F(CompressionRunTest, StopsInStepsLeavingEverythingAsItWas) {
  // Over 4 MB: cut into many chunks, cleaned on many threads.
  std::string page;
  // No tabs: the careful rules look for the next one at every line that has one, which the
  // thread sanitizer makes cost the rest of the page each time.
  for (int i = 0; page.size() < (6u << 20); ++i) page += "  <li>" + std::to_string(i) + "</li>  \n";
  const std::string compressed_start = "<!--QOR--><li>0</li> <li>1</li>";
  struct Case {
    const char* name;
    Rules rules;
    std::optional<Stage> stop_at;  // its first report, or before Read when none
    bool at_its_end;               // its first report with all of it done
    bool stops;
  };
  // Stopping works until the backup is being kept. From then on an older backup may have been
  // renumbered, so the last case expects the run to go on to its end.
  const std::vector<Case> cases = {
      {"before the page is read", Rules::kDefault, std::nullopt, false, true},
      {"while the page is compressed", Rules::kDefault, Stage::kCompress, false, true},
      {"while it is compressed carefully", Rules::kCareful, Stage::kCompress, false, true},
      {"once it is compressed", Rules::kDefault, Stage::kCompress, true, true},
      {"as the backup is kept: too late", Rules::kDefault, Stage::kBackup, false, false},
  };
  // Reads the folder again at each call, so a result saved before the run can be compared with a
  // later one, by names and by bytes.
  const auto contents = [this] {
    std::map<std::string, std::string> files;
    for (const std::string& file : FilesBelow(backup_folder)) files[file] = ReadBytes(Backup(file));
    return files;
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "data");
    // An older backup of the page's name, which keeping a new one would renumber.
    const std::string path = Page("page.htm", "<p>older</p>\n");
    CompressionRun run(memo1, {backup_folder});
    // Leaves an older page.bak and makes path the last output, which is why that path is expected
    // below even for a stopped run.
    ASSERT_EQ(run.Run(path, path).status, RunStatus::kCompressed) << c.name;
    WriteBytes(path, page);
    const std::map<std::string, std::string> kept = contents();
    const std::vector<std::string> site = NamesIn(dir.path() / "site");

    std::stop_source stop;
    std::vector<std::tuple<Stage, std::uint64_t, std::uint64_t>> reports;
    const RunControl control{stop.get_token(),
                             [&](Stage stage, std::uint64_t done, std::uint64_t total) {
                               reports.emplace_back(stage, done, total);
                               // An empty stop_at equals no stage, so the first case never stops
                               // from here. Otherwise the flag picks the report: kBackup with
                               // at_its_end false stops at 0 of size, kCompress with true once
                               // done equals total.
                               if (stage == c.stop_at && (done == total) == c.at_its_end) {
                                 stop.request_stop();
                               }
                             }};
    if (!c.stop_at) stop.request_stop();
    std::optional<RunOutcome> outcome = run.Read(path, path, control);
    // Finish is called if Read has not ended the run; in the first case the stop may already have
    // done so.
    if (!outcome) outcome = run.Finish(c.rules, control);
    EXPECT_EQ(outcome->status, c.stops ? RunStatus::kCancelled : RunStatus::kCompressed) << c.name;
    EXPECT_EQ(run.LastOutputFile(), path) << c.name;
    if (c.stops) {
      EXPECT_TRUE(ReadBytes(path) == page) << c.name << ": the page is as it was";
      EXPECT_EQ(contents(), kept) << c.name << ": no backup, nothing renumbered";
      EXPECT_EQ(NamesIn(dir.path() / "site"), site) << c.name << ": no temporary file";
      continue;
    }
    EXPECT_TRUE(ReadBytes(path).starts_with(compressed_start)) << c.name;
    EXPECT_TRUE(ReadBytes(Backup("page.bak")) == page) << c.name;
    // Shows that the stop came too late: the older backup has made way for the new one.
    EXPECT_EQ(ReadBytes(Backup("page.bak.1")), "<p>older</p>\n") << c.name;

    // The page's bytes as they are taken and written, then the backup.
    std::uint64_t taken = 0;
    for (const auto& [stage, done, total] : reports) {
      if (stage != Stage::kCompress) continue;
      EXPECT_GE(done, taken) << c.name;
      EXPECT_EQ(total, page.size()) << c.name;
      taken = done;
    }
    EXPECT_EQ(taken, page.size()) << c.name;
    ASSERT_GE(reports.size(), 2u) << c.name;
    const std::vector<std::tuple<Stage, std::uint64_t, std::uint64_t>> last = {
        {Stage::kBackup, 0, page.size()}, {Stage::kBackup, page.size(), page.size()}};
    EXPECT_EQ(std::vector(reports.end() - 2, reports.end()), last) << c.name;
    // The report before the two of the backup is the last of the writing, with the result's full
    // size, so the output was written out before the backup was kept.
    EXPECT_EQ(reports[reports.size() - 3],
              std::tuple(Stage::kWrite, outcome->compressed_size, std::uint64_t{page.size()}))
        << c.name;
  }
}

}  // namespace
}  // namespace tarvik
