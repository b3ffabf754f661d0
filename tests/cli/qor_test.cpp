// qor end to end: the program is run as a user would run it, in a folder of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

using tarvik::testing::NamesIn;
using tarvik::testing::ReadBytes;
using tarvik::testing::TempFolder;
using tarvik::testing::WriteBytes;

struct Result {
  int status;
  std::string out;
  std::string err;
};

class QorTest : public ::testing::Test {
 protected:
  // Runs qor in the test's folder with `arguments` (trusted test text, given to the shell)
  // and `input` on standard input.
  Result Qor(const std::string& arguments, const std::string& input = "") {
    WriteBytes(dir / "stdin", input);
    const std::string command = "cd '" + dir.path().string() + "' && XDG_DATA_HOME='" +
                                (dir / "data") + "' '" QOR_PATH "' " + arguments +
                                " <stdin >stdout 2>stderr";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadBytes(dir / "stdout"),
            ReadBytes(dir / "stderr")};
  }

  TempFolder dir;
};

TEST_F(QorTest, CompressesPagesInPlaceAndReportsEach) {
  WriteBytes(dir / "index.htm", "<p>\n  <!-- x -->\n\tHello\n</p>\n");  // 29 bytes
  WriteBytes(dir / "two.html", "a\nb\n");
  const Result result = Qor("index.htm two.html");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "index.htm: 29 -> 24 bytes (17.2% saved)\n"
            "two.html: 4 -> 13 bytes (-225.0% saved)\n"
            "2 pages: 33 -> 37 bytes (-12.1% saved), 0 refused\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadBytes(dir / "index.htm"), "<!--QOR--><p> Hello </p>");
  EXPECT_EQ(ReadBytes(dir / "data/tarvik/Backup/index.bak"), "<p>\n  <!-- x -->\n\tHello\n</p>\n");
}

TEST_F(QorTest, GroupsThousandsInItsLine) {
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "  <li>item</li>\n";
  WriteBytes(dir / "list.htm", page);
  const Result result = Qor("-q list.htm -o out.htm");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Qor("-n list.htm").out, "list.htm: 32,000 -> 28,009 bytes (12.5% saved)\n");
}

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
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"in.htm", "stderr", "stdin", "stdout"}));
}

TEST_F(QorTest, ReadsStandardInputAndWritesStandardOutput) {
  const Result result = Qor("-", "<b>\n  bold\n</b>\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "<!--QOR--><b> bold </b>");
  EXPECT_EQ(result.err, "-: 16 -> 23 bytes (-43.8% saved)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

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
      {"old.htm", 1, "old.htm: This file is already compressed.\n"},
      {"empty.htm", 1, "empty.htm: No HTML code to compress.\n"},
      {"missing.htm good.htm", 2, "qor: missing.htm: No such file or directory\n"},
      {"data", 1, "qor: data: no .htm or .html page below it\n"},
      {"fifo", 2, "qor: fifo: Not a regular file\n"},
  };
  std::filesystem::create_directories(dir.path() / "data");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const Case& c : cases) {
    const Result result = Qor(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments;
    EXPECT_EQ(result.err, c.err) << c.arguments;
  }
  EXPECT_EQ(ReadBytes(dir / "good.htm"), "<!--QOR-->x") << "the other pages are still done";
}

TEST_F(QorTest, ReportsAFailedBackupAndKeepsThePage) {
  WriteBytes(dir / "page.htm", "x\n");
  WriteBytes(dir / "blocked", "");
  const Result result = Qor("--backup-dir blocked/Backup page.htm");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "qor: Cannot make the backup folder \"blocked/Backup\": Not a directory\n");
  EXPECT_EQ(ReadBytes(dir / "page.htm"), "x\n");
}

TEST_F(QorTest, RejectsBadArgumentsWithTheUsage) {
  for (const char* arguments : {"", "--frobnicate a.htm", "-o out.htm a.htm b.htm", "-o"}) {
    const Result result = Qor(arguments);
    EXPECT_EQ(result.status, 2) << arguments;
    EXPECT_NE(result.err.find("Usage: qor [options] PATH..."), std::string::npos) << arguments;
  }
  const Result help = Qor("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: qor [options] PATH...")) << help.out;
  EXPECT_EQ(Qor("--version").out, "qor 1.0\n");
}

}  // namespace
