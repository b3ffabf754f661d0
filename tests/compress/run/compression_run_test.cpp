/*
 * Runs whole compressions on real files in a temporary folder and checks what is left on disk,
 * what the window was told and which output is remembered. Most tests write a page, pass it to
 * Image1Click and read back the output and the backups. Others drive the steps separately:
 * Prepare, Flush, Commit and Abandon to edit a page between them, or Read and Finish to stop a run
 * at a chosen report. A thread through all of them is that a refused, failed or cancelled run
 * leaves the page as it was.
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
#include "recording_window.h"
#include "restore.h"
#include "temp_folder.h"
#include "testing.h"

namespace tarvik {
namespace {

using testing::ChartBar;
using testing::FilesBelow;
using testing::NamesIn;
using testing::ReadBytes;
using testing::RecordingWindow;
using testing::TempFolder;
using testing::WriteBytes;

// GoogleTest builds a new fixture for each test, so each starts with its own folder, an empty
// window log and no remembered output. Loops that need the same fresh start for each case make a
// window and a run of their own.
class CompressionRunTest : public ::testing::Test {
 protected:
  // Writes the page below "site" and returns its full path. The same name again overwrites the
  // earlier page, which the loops use to start over.
  std::string Page(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir.path() / "site");
    const std::string path = dir / ("site/" + name);
    WriteBytes(path, bytes);
    return path;
  }
  std::string Backup(const std::string& name) { return backup_folder + "/" + name; }
  // The backups in the folder, without its index and lock.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names = NamesIn(backup_folder);
    std::erase_if(
        names, [](const std::string& name) { return name == ".lock" || name == "backups.index"; });
    return names;
  }

  // The order of these members matters: backup_folder is built from dir, and run is given window
  // and memo1, so they must be constructed before it and destroyed after it.
  TempFolder dir;
  // Only a path at this point; nothing here creates the folder, so the first run that keeps a
  // backup has to.
  std::string backup_folder = dir / "data/tarvik/Backup";
  RecordingWindow window;
  LineBuffer memo1;
  CompressionRun run{window, memo1, {backup_folder}};
};

// The menu line is empty once cleaned and adds no blank of its own, so four lines become three
// pieces joined by two blanks. The backup keeps the CR LF breaks that the output loses.
TEST_F(CompressionRunTest, CompressesInPlaceAfterKeepingABackup) {
  const std::string page = "<html>\r\n\t<!-- menu -->\r\n  <p>Hi</p>  \r\n</html>\r\n";
  const std::string path = Page("index.htm", page);
  run.Image1Click(path, path);

  EXPECT_EQ(ReadBytes(path), "<!--QOR--><html> <p>Hi</p> </html>");
  EXPECT_EQ(ReadBytes(Backup("index.bak")), page);
  EXPECT_EQ(run.LastOutputFile(), path);
  EXPECT_TRUE(window.messages.empty());
  // The order is part of the check: the window is busy and disabled before work starts, and
  // enabled again as the last step.
  const std::vector<std::string> steps = {"busy",        "sheet Progress", "disable", "clear chart",
                                          "sheet Stats", "events",         "arrow",   "enable"};
  EXPECT_EQ(window.log, steps);
  EXPECT_TRUE(window.ReturnedToUse());
  // The page is alone in its folder afterwards, so a temporary file used for writing must not
  // remain.
  EXPECT_EQ(NamesIn(dir.path() / "site"), std::vector<std::string>{"index.htm"});
}

TEST_F(CompressionRunTest, BacksUpALargePageExactlyWhileCompressingIt) {
  // Many slices of the backup's writing; every line changes under compression, the UTF-8
  // mark's bytes among them.
  std::string page = "\xEF\xBB\xBF";
  // The running number makes the lines differ, so a slice written at the wrong place shows up in
  // the comparison.
  for (int i = 0; page.size() < (20u << 20); ++i) {
    page += "\t<li>" + std::to_string(i) + "<!-- n --></li>  \r\n";
  }
  const std::string path = Page("large.htm", page);
  run.Image1Click(path, path);

  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 20 MB.
  EXPECT_TRUE(ReadBytes(Backup("large.bak")) == page) << "the backup is the page as it was";
  const std::string compressed = ReadBytes(path);
  EXPECT_TRUE(compressed.starts_with("\xEF\xBB\xBF<!--QOR--><li>0</li> <li>1</li>"));
  EXPECT_TRUE(compressed.ends_with("</li>"));
}

// The output is 19 bytes: 10 for the marker, 4 and 4 for the lines and 1 for the blank. It is
// larger than the 15 bytes of the page, so the percentage is negative, about -26.7, and is not
// held at zero.
TEST_F(CompressionRunTest, ReportsSizesInBytesOfTheFiles) {
  const std::string path = Page("p.html", "  aaaa\n\n  bbbb\n");  // 15 bytes, LF line ends
  const std::string out = dir / "site/out.html";
  run.Image1Click(path, out);
  ASSERT_EQ(ReadBytes(out), "<!--QOR-->aaaa bbbb");
  const std::vector<ChartBar> bars = {
      {"Percent Compressed", BarColour::Red, (15.0 - 19.0) / 15 * 100},
      {"Original Size", BarColour::Blue, 15},
      {"Compressed Size", BarColour::Yellow, 19}};
  EXPECT_EQ(window.chart, bars);
  EXPECT_EQ(ReadBytes(path), "  aaaa\n\n  bbbb\n");
}

// An earlier successful run comes before each refusal, so that there is a remembered output and a
// chart to keep or lose. An empty page leaves the remembered output alone, while the other
// refusals empty it. When both literals are present the Ravelcode message wins.
TEST_F(CompressionRunTest, RefusesPagesItMustNotCompress) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    bool empties_last_output;
  };
  const std::vector<Case> cases = {
      {"empty page", "", "No HTML code to compress.", false},
      {"Ravelcoded page", "<script>startit()</script>", "Unable to compress a Ravelcoded file.",
       true},
      {"Ravelcoded inside a comment", "<!-- startit() -->", "Unable to compress a Ravelcoded file.",
       true},
      {"compressed before", "<!--QOR--><p>x</p>", "This file is already compressed.", true},
      {"both literals: Ravelcode first", "<!--QOR-->startit()",
       "Unable to compress a Ravelcoded file.", true},
      {"UTF-16 little-endian", std::string("\xFF\xFE<\0p\0>\0", 8),
       "Unable to compress a UTF-16 file.", true},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0<", 4), "Unable to compress a UTF-16 file.",
       true},
  };
  const std::string earlier = Page("earlier.htm", "<p>earlier</p>\n");
  for (const Case& c : cases) {
    RecordingWindow window;
    CompressionRun run(window, memo1, {backup_folder});
    run.Image1Click(earlier, earlier);
    ASSERT_EQ(run.LastOutputFile(), earlier) << c.name;

    const std::string path = Page("refused.htm", c.bytes);
    const std::string out = dir / "site/refused-out.htm";
    // Drops the steps of the earlier run, so the log below shows that a refusal does nothing to
    // the window but give its message.
    window.log.clear();
    run.Image1Click(path, out);
    EXPECT_EQ(window.messages, std::vector<std::string>{c.message}) << c.name;
    EXPECT_EQ(window.log, std::vector<std::string>{"message"}) << c.name;
    EXPECT_EQ(run.LastOutputFile(), c.empties_last_output ? "" : earlier) << c.name;
    EXPECT_EQ(ReadBytes(path), c.bytes) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Backup("refused.bak"))) << c.name;
    // Looks at all names, not only the expected one, to catch a backup begun under another name
    // and left behind.
    for (const std::string& name : Backups()) {
      EXPECT_TRUE(name.starts_with("earlier.bak")) << c.name << ": " << name << " is left";
    }
    EXPECT_EQ(window.chart.size(), 3u) << c.name << ": the chart keeps the earlier bars";
    // The earlier page was compressed over itself and would be refused in the next round, so its
    // source text is put back.
    std::filesystem::remove(earlier);
    WriteBytes(earlier, "<p>earlier</p>\n");
  }
}

TEST_F(CompressionRunTest, CommandDoesNothingWithoutAPageToRead) {
  const std::string page = Page("a.htm", "x");
  const std::string fifo = dir / "site/fifo.htm";
  // Opening a FIFO for reading normally waits for a writer, and none comes here: a run that opened
  // it in that way would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir / "site/link.htm";
  std::filesystem::create_symlink(page, link);
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"no input", "", page},
      {"no output", page, ""},
      {"missing file", dir / "site/none.htm", page},
      {"folder", dir / "site", page},
      {"FIFO", fifo, page},
  };
  for (const Case& c : cases) {
    run.Image1Click(c.input, c.output);
    // The window is shared by the cases and its log is not cleared, so it must still be empty
    // after each of them.
    EXPECT_TRUE(window.log.empty()) << c.name;
    EXPECT_EQ(run.LastOutputFile(), "") << c.name;
  }
  // The page still holds "x", though it was named as the output in most cases above. Writing
  // through the link must change the file behind it and leave the link a link.
  run.Image1Click(link, link);
  EXPECT_EQ(ReadBytes(page), "<!--QOR-->x") << "a link to a file is followed";
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The base name ends at the first dot, not the last: "my.page.html" gives "my", and ".hidden.htm"
// gives nothing in front of ".bak". Each page contains its own file name, so a backup of the wrong
// page would be noticed.
TEST_F(CompressionRunTest, NamesBackupsAfterTheBaseName) {
  struct Case {
    const char* file;
    const char* backup;
  };
  const std::vector<Case> cases = {
      {"page.html", "page.bak"},
      {"my.page.html", "my.bak"},
      {"index", "index.bak"},
      {".hidden.htm", ".bak"},
  };
  for (const Case& c : cases) {
    const std::string path = Page(c.file, "<b>\n" + std::string(c.file) + "\n");
    run.Image1Click(path, path);
    EXPECT_EQ(ReadBytes(Backup(c.backup)), "<b>\n" + std::string(c.file) + "\n") << c.file;
  }
}

TEST_F(CompressionRunTest, KeepsEveryDifferentOlderBackup) {
  std::filesystem::create_directories(dir.path() / "other");
  const std::string a_htm = Page("a.htm", "first\n");
  const std::string a_html = Page("a.html", "second\n");
  const std::string other = dir / "other/a.htm";
  WriteBytes(other, "third\n");

  // The first two runs write elsewhere, so a.htm still holds "first" and the second run finds that
  // text in a.bak already. The next two each bring new text: a.bak moves to the next number, first
  // to .1 and then to .2, and the newest page takes the plain name.
  run.Image1Click(a_htm, dir / "site/out1.htm");
  run.Image1Click(a_htm, dir / "site/out2.htm");  // the same bytes again: nothing to keep
  run.Image1Click(a_html, a_html);
  run.Image1Click(other, other);

  EXPECT_EQ(Backups(), (std::vector<std::string>{"a.bak", "a.bak.1", "a.bak.2"}));
  EXPECT_EQ(ReadBytes(Backup("a.bak.1")), "first\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak.2")), "second\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak")), "third\n");

  // A name taken by hand is never replaced, and a number removed by hand is not given
  // again: the highest stays the newest.
  WriteBytes(Backup("a.bak.3"), "kept by hand");
  // With .3 taken, "third" moves from a.bak to .4. Later, with .2 removed, "fourth" goes to .5
  // rather than into the gap, so a higher number always means a newer backup here.
  const std::string again = Page("a.xhtml", "fourth\n");
  run.Image1Click(again, again);
  EXPECT_EQ(ReadBytes(Backup("a.bak.3")), "kept by hand");
  EXPECT_EQ(ReadBytes(Backup("a.bak.4")), "third\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak")), "fourth\n");
  std::filesystem::remove(Backup("a.bak.2"));
  const std::string last = Page("a.shtml", "fifth\n");
  run.Image1Click(last, last);
  EXPECT_FALSE(std::filesystem::exists(Backup("a.bak.2")));
  EXPECT_EQ(ReadBytes(Backup("a.bak.5")), "fourth\n");
  EXPECT_EQ(ReadBytes(Backup("a.bak")), "fifth\n");
}

TEST_F(CompressionRunTest, MakesAMissingBackupFolder) {
  const std::string path = Page("p.htm", "x\n");
  // No part of the path data/tarvik/Backup exists, so all its levels have to be made.
  std::filesystem::remove_all(dir.path() / "data");
  run.Image1Click(path, path);
  EXPECT_EQ(ReadBytes(Backup("p.bak")), "x\n");
}

TEST_F(CompressionRunTest, MovesTheBarsByTheRules) {
  // About 2.5 MB in lines of 7 bytes: three chunks of a megabyte or so.
  std::string page;
  // 360,000 lines of 7 bytes make 2,520,000 bytes.
  for (int i = 0; i < 360'000; ++i) page += "line " + std::to_string(i % 10) + "\n";
  const std::string path = Page("long.htm", page);
  run.Image1Click(path, path);

  // "Processing:" moves once a chunk by the bytes taken, to the whole page's 100.
  const std::vector<std::int64_t>& processing = window.progress[1];
  // Three chunks give at least three moves, and the return to 0 at the end makes four. That last 0
  // is left out of the sorting check, as it would break the rising order.
  ASSERT_GE(processing.size(), 4u);
  EXPECT_TRUE(std::is_sorted(processing.begin(), processing.end() - 1));
  EXPECT_LT(processing.front(), 50);
  EXPECT_EQ(processing[processing.size() - 2], 100);
  EXPECT_EQ(processing.back(), 0);

  // "Total Processing:" by the text written against the page's size: the marker, then each
  // line's 6 bytes, a blank between two.
  const std::vector<std::int64_t>& total = window.progress[0];
  ASSERT_GE(total.size(), 4u);
  EXPECT_TRUE(std::is_sorted(total.begin(), total.end() - 1));
  // The marker's 10 bytes, 6 for each line and 359,999 blanks give 2,520,009. Divided by the
  // page's 25,200 bytes per percent, that is 100 in whole numbers although the text is longer than
  // the page.
  const std::uint64_t text = 10 + 360'000 * 7 - 1;
  EXPECT_EQ(total[total.size() - 2], static_cast<std::int64_t>(text / (page.size() / 100)));
  EXPECT_EQ(total.back(), 0);

  // The backup's bar must take each step from 1 to 100 once, however many slices the writing
  // needed, and then go back to 0.
  std::vector<std::int64_t> backup;
  for (std::int64_t p = 1; p <= 100; ++p) backup.push_back(p);
  backup.push_back(0);
  EXPECT_EQ(window.progress[2], backup);
}

// Six bytes divided by 100 is 0 in whole numbers, which leaves no bytes per percent to count with.
// The two bars are therefore only set to 0, while the chart is still filled: 6 bytes become 15,
// which is -150 percent.
TEST_F(CompressionRunTest, LeavesTheBarsOfShortPagesAlone) {
  const std::string path = Page("short.htm", "a\nb\nc\n");  // 3 lines, 6 bytes
  run.Image1Click(path, path);
  EXPECT_EQ(window.progress[0], std::vector<std::int64_t>{0});
  EXPECT_EQ(window.progress[1], std::vector<std::int64_t>{0});
  EXPECT_EQ(window.chart[0].value, (6.0 - 15.0) / 6.0 * 100);
}

TEST_F(CompressionRunTest, KeepsTheUtf8MarkInFrontOfTheMarker) {
  const std::string page = "\xEF\xBB\xBF<p>caf\xC3\xA9</p>\n";
  const std::string path = Page("utf8.htm", page);
  run.Image1Click(path, path);
  EXPECT_EQ(ReadBytes(path), "\xEF\xBB\xBF<!--QOR--><p>caf\xC3\xA9</p>");
  EXPECT_EQ(ReadBytes(Backup("utf8.bak")), page);
  // The size counts bytes, not letters: 3 for the mark, 10 for the marker and 12 for the
  // paragraph, whose accented letter takes two.
  EXPECT_EQ(window.chart[2].value, 3 + 10 + 12);

  // The marker now stands behind the three bytes of the mark and must still be recognised on a
  // second run.
  run.Image1Click(path, path);
  EXPECT_EQ(window.messages, std::vector<std::string>{"This file is already compressed."});
}

// No line keeps any text, so not even the marker is written, and 5 bytes becoming 0 counts as 100
// percent.
TEST_F(CompressionRunTest, WritesAPageOfBlankLinesAsAnEmptyFile) {
  const std::string path = Page("blank.htm", "\n \n\t\n");
  run.Image1Click(path, path);
  EXPECT_EQ(ReadBytes(path), "");
  EXPECT_EQ(window.chart[0].value, 100);
  EXPECT_EQ(ReadBytes(Backup("blank.bak")), "\n \n\t\n");
}

TEST_F(CompressionRunTest, RemembersTheOutputAsAnAbsolutePath) {
  const std::string path = Page("rel.htm", "x\n");
  const auto before = std::filesystem::current_path();
  // The working folder belongs to the whole process. It is put back before the checks, so a
  // remembered relative path would no longer lead to the output.
  std::filesystem::current_path(dir.path() / "site");
  run.Image1Click(path, "out.htm");
  std::filesystem::current_path(before);
  EXPECT_EQ(run.LastOutputFile(), dir / "site/out.htm");
  EXPECT_EQ(ReadBytes(run.LastOutputFile()), "<!--QOR-->x");
}

TEST_F(CompressionRunTest, KeepsTheTargetsLinkAndPermissions) {
  const std::string path = Page("in.htm", "x\n");
  const std::string real = dir / "site/real.htm";
  const std::string link = dir / "site/link.htm";
  WriteBytes(real, "old");
  ::chmod(real.c_str(), 0640);
  // The link's target is relative and counts from the link's own folder, not from the working
  // folder.
  std::filesystem::create_symlink("real.htm", link);

  run.Image1Click(path, link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(real), "<!--QOR-->x");
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, which replacing the
  // file with a newly made one could have changed.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each case names an output and the backups expected after the run. A second backup is due only if
// the output already exists and is a different file from the page, so a symbolic or hard link to
// the page does not count as one. With the same base name, the page's backup is made first and
// then moves to in.bak.1 when the replaced file's backup takes in.bak.
TEST_F(CompressionRunTest, KeepsWhatTheOutputReplacesWhenAskedTo) {
  const std::string page = "<p>in</p>\n";
  struct Case {
    const char* name;
    std::string output;  // relative to the site
    bool keep_replaced;
    std::vector<std::string> backups;
    std::string replaced_backup;  // of these, the one of what the output replaced
  };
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
    // Backups and site are both rebuilt, since the previous case changed the files and its backups
    // would shift the numbers.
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
    // Read before the run, because the output replaces these bytes.
    const std::string before = std::filesystem::exists(output) ? ReadBytes(output) : "";

    RecordingWindow window;
    CompressionRun run(window, memo1, {backup_folder, c.keep_replaced});
    const std::optional<RunOutcome> outcome = run.Image1Click(input, output);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->status, RunStatus::kCompressed) << c.name;
    EXPECT_EQ(ReadBytes(output), "<!--QOR--><p>in</p>") << c.name;
    EXPECT_EQ(Backups(), c.backups) << c.name;
    EXPECT_EQ(outcome->replaced_backup_path,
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
    ASSERT_EQ(pages, expected_pages) << c.name;
    // Found through its record and not by name: in the case of the shared base name this backup
    // was renumbered after its record was made.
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
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with EFBIG instead, which is the "File too large" in the messages.
  // Only the soft limit is lowered, so the destructor can raise it again without privileges.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // Runs while the exception leaves the try block, before the handler's body, so the checks and
  // the test's own output are written without the limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// Makes a run fail at different points and expects the same state after each: page and old output
// unchanged, no temporary file, window usable. The limits pick the point of failure. 4096 bytes
// stop the backup of 10,000; 10,004 let the backup through and stop the output of 10,009.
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
      WriteBytes(backup_folder, "a file where the folder should be");
    }
    const std::vector<std::string> site_before = NamesIn(site);
    // An empty output stands for the page itself, the case where a half-written output would cost
    // the user the page.
    const std::string output = c.output.empty() ? input : c.output;

    RecordingWindow window;
    CompressionRun run(window, memo1, {backup_folder});
    try {
      FileSizeLimit limit(c.size_limit != 0 ? c.size_limit : RLIM_INFINITY);
      run.Image1Click(input, output);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    EXPECT_EQ(ReadBytes(input), page) << c.name;
    EXPECT_EQ(ReadBytes(site + "/old.htm"), "old output") << c.name;
    EXPECT_EQ(NamesIn(site), site_before) << c.name << ": no temporary file left";
    // In the blocked case the backup folder is a file, so there is no index to read.
    if (!c.block_backup_folder) {
      // A backup that stays is listed, and none is the page's own file, which an edit of the
      // page would change too.
      const std::string index = ReadBytes(Backup("backups.index"));
      struct stat page_stat;
      ASSERT_EQ(::stat(input.c_str(), &page_stat), 0);
      for (const std::string& name : Backups()) {
        // The tabs on both sides make it match a whole field; without them "big.bak" would also be
        // found inside "big.bak.1".
        EXPECT_NE(index.find("\t" + name + "\t"), std::string::npos) << c.name << ": " << name;
        struct stat st;
        ASSERT_EQ(::stat(Backup(name).c_str(), &st), 0);
        // Equal inode numbers would mean that the backup is a hard link to the page and not a file
        // of its own.
        EXPECT_NE(st.st_ino, page_stat.st_ino) << c.name << ": " << name;
      }
    }
    EXPECT_TRUE(window.ReturnedToUse()) << c.name;
    // The output is remembered even though the run failed, unlike after most refusals, and the
    // lines read into memo1 are gone.
    EXPECT_EQ(run.LastOutputFile(), output) << c.name;
    EXPECT_EQ(CountLines(memo1.Text()), 0u) << c.name;
  }
}

TEST_F(CompressionRunTest, LeavesAPageEditedDuringItsRunAsTheUserMadeIt) {
  // An editor writes into the file, or saves a new one in its place.
  for (const bool in_place : {true, false}) {
    std::filesystem::remove_all(dir.path() / "data");
    const std::string path = Page("edited.htm", " original \n");
    BackupFolder backups(backup_folder);
    WorkerPool pool(1);
    // Uses PageRun directly because the edit has to fall between Flush and Commit, a moment that
    // Image1Click gives no access to.
    PageRun page(window, &backups, pool);
    ASSERT_EQ(page.Prepare(FilePage{path}, FileOutput{path}, memo1).status, RunStatus::kCompressed);
    page.Flush();
    if (in_place) {
      // The temporary stream closes at the end of this statement, so the edit is in the file
      // before Commit looks at it. The file stays the same one, while the rename below puts a
      // different file under the name.
      std::ofstream(path, std::ios::app) << "an edit\n";
    } else {
      WriteBytes(path + ".new", " original \nan edit\n");
      std::filesystem::rename(path + ".new", path);
    }
    try {
      page.Commit();
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot compress \"" + path +
                    "\": It was changed while it was compressed, and is left as it is");
    }
    // Commit has thrown, and Abandon then clears up what the run prepared; the user's edited page
    // must survive both.
    page.Abandon();
    EXPECT_EQ(ReadBytes(path), " original \nan edit\n") << in_place;
    // The backup written into stood for the edited page and is gone; one that the editor
    // left behind still holds the original.
    if (in_place) {
      EXPECT_EQ(Backups(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Backups(), std::vector<std::string>{"edited.bak"});
      EXPECT_EQ(ReadBytes(Backup("edited.bak")), " original \n");
    }
  }
}

// NoOutput still takes the page through compression, so status, size and chart are those of a real
// run: 10 bytes of marker and 1 of text. Not even the backup folder is made.
TEST_F(CompressionRunTest, DryRunWritesNothing) {
  const std::string path = Page("dry.htm", " a \n");
  const RunOutcome outcome = run.Run(FilePage{path}, NoOutput{});
  EXPECT_EQ(ReadBytes(path), " a \n");
  EXPECT_FALSE(std::filesystem::exists(backup_folder));
  EXPECT_EQ(outcome.status, RunStatus::kCompressed);
  EXPECT_EQ(outcome.compressed_size, 11u);
  EXPECT_EQ(window.chart[2].value, 11);
}

// Each case asks for a stop at one point of the run. Up to the end of compression, the stop must
// leave page, site folder and backups as they were; once the backup stage is reported, the run
// goes on to its normal end.
TEST_F(CompressionRunTest, StopsInStepsLeavingEverythingAsItWas) {
  // Over 4 MB: cut into many chunks, cleaned on many threads.
  std::string page;
  for (int i = 0; page.size() < (6u << 20); ++i) page += "\t<li>" + std::to_string(i) + "</li>  \n";
  const std::string compressed_start = "<!--QOR--><li>0</li> <li>1</li>";
  struct Case {
    const char* name;
    Rules rules;
    std::optional<Stage> stop_at;  // its first report, or before Read when none
    bool at_its_end;               // its first report with all of it done
    bool stops;
  };
  const std::vector<Case> cases = {
      {"before the page is read", Rules::kDefault, std::nullopt, false, true},
      {"while the page is compressed", Rules::kDefault, Stage::kCompress, false, true},
      {"while it is compressed carefully", Rules::kCareful, Stage::kCompress, false, true},
      {"once it is compressed", Rules::kDefault, Stage::kCompress, true, true},
      {"as the backup is kept: too late", Rules::kDefault, Stage::kBackup, false, false},
  };
  // Maps each backup file's name to its bytes, so that comparing two of these maps shows a file
  // added, removed, renamed or changed.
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
    // This run puts the older page into page.bak. The large page then replaces the compressed one
    // on disk before the state to compare with is taken.
    ASSERT_EQ(run.Image1Click(path, path)->status, RunStatus::kCompressed) << c.name;
    WriteBytes(path, page);
    const std::map<std::string, std::string> kept = contents();
    const std::vector<std::string> site = NamesIn(dir.path() / "site");

    std::stop_source stop;
    std::vector<std::tuple<Stage, std::uint64_t, std::uint64_t>> reports;
    const RunControl control{stop.get_token(),
                             [&](Stage stage, std::uint64_t done, std::uint64_t total) {
                               reports.emplace_back(stage, done, total);
                               // With at_its_end false this matches a report with work still left,
                               // otherwise one with all of it done. An empty stop_at equals no
                               // stage, so the first case never stops from here. Later matches ask
                               // again, which changes nothing.
                               if (stage == c.stop_at && (done == total) == c.at_its_end) {
                                 stop.request_stop();
                               }
                             }};
    if (!c.stop_at) stop.request_stop();
    // Read gives an outcome only when the run is already over, as with the stop requested
    // beforehand. Otherwise Finish has to carry it on, with the same control so that the stop
    // still reaches it.
    std::optional<RunOutcome> outcome = run.Read(path, path, control);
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
    EXPECT_EQ(ReadBytes(Backup("page.bak.1")), "<p>older</p>\n") << c.name;

    // The page's bytes as they are taken and written, then the backup.
    std::uint64_t taken = 0;
    // Progress may repeat a value but not fall, and it must reach the page's full size by the last
    // compression report.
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
    // The report before the two of the backup is the last of the writing. The output is thus fully
    // written by then, its compressed size given against the page's size, so the two numbers need
    // not be equal.
    EXPECT_EQ(reports[reports.size() - 3],
              std::tuple(Stage::kWrite, outcome->compressed_size, std::uint64_t{page.size()}))
        << c.name;
  }
}

}  // namespace
}  // namespace tarvik
