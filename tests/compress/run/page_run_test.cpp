#include "page_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "backup.h"
#include "file_io.h"
#include "line_buffer.h"
#include "run_test_folders.h"
#include "temp_folder.h"
#include "worker_pool.h"

namespace tarvik {
namespace {

using testing::NamesIn;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

using PageRunTest = testing::RunTestFolders;

TEST_F(PageRunTest, LeavesAPageEditedDuringItsRunAsTheUserMadeIt) {
  // An editor writes into the file, or saves a new one in its place.
  for (const bool in_place : {true, false}) {
    std::filesystem::remove_all(dir.path() / "data");
    const std::string path = Page("edited.htm", " original \n");
    BackupFolder backups(backup_folder);
    WorkerPool pool(1);
    PageRun page(&backups, pool);
    ASSERT_EQ(page.Prepare(FilePage{path}, FileOutput{path}, memo1).status, RunStatus::kCompressed);
    page.Flush();
    if (in_place) {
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

TEST_F(PageRunTest, KeepsNoBackupOfAPageCutShortWhileItIsRead) {
  // Another program truncates the page between its reading and its compression. Its bytes
  // past the new end read as zeros: no backup of them may stay, above all not as the newest
  // of the page, which a restore would put back, and no stream may get them.
  std::string page;
  // Large enough to be mapped rather than read.
  for (int i = 0; page.size() < (2u << 20); ++i) page += "<p>line " + std::to_string(i) + "</p>\n";
  const std::string older = "<p>older</p>\n";
  enum Output { kElsewhere, kInPlace, kFifo };
  struct Case {
    const char* name;
    Output output;
    bool stoppable;     // as the window's run: the backup is kept once the page is compressed
    bool found_before;  // the lost bytes were read before the compression, as a search does
  };
  const std::vector<Case> cases = {
      {"a copy, found as it is compressed", kElsewhere, true, false},
      {"a copy, found before it is compressed", kElsewhere, false, true},
      {"the page's own file, in place", kInPlace, true, false},
      {"a copy, the output a FIFO", kFifo, false, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "data");
    std::filesystem::remove_all(dir.path() / "site");
    const std::string path = Page("page.htm", older);
    BackupFolder backups(backup_folder);
    WorkerPool pool(2);
    {
      PageRun first(&backups, pool);
      ASSERT_EQ(first.Prepare(FilePage{path}, FileOutput{path}, memo1).status,
                RunStatus::kCompressed)
          << c.name;
      first.Flush();
      first.Commit();
    }
    ASSERT_EQ(Backups(), std::vector<std::string>{"page.bak"}) << c.name;
    WriteBytes(path, page);
    const std::string output = c.output == kInPlace ? path : dir / "site/out.htm";
    int fifo = -1;
    if (c.output == kFifo) {
      ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
      // Open at both ends, so that the run's open neither waits nor fails.
      fifo = ::open(output.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fifo, 0);
    }
    const std::vector<std::string> site = NamesIn(dir.path() / "site");

    std::stop_source stop;
    RunControl control;
    if (c.stoppable) control.stop = stop.get_token();
    PageRun run(&backups, pool);
    ASSERT_FALSE(run.Read(FilePage{path}, memo1, {}, control)) << c.name;
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    if (c.found_before) {
      std::size_t sum = 0;
      for (const char byte : memo1.Bytes()) sum += static_cast<unsigned char>(byte);
      ASSERT_GT(sum, 0u);
    }
    try {
      run.Compress(FilePage{path}, FileOutput{output}, memo1, {}, control);
      run.Flush();
      run.Commit();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot read \"" + path + "\": The file was cut short while it was read")
          << c.name;
    }
    run.Abandon();

    EXPECT_EQ(Backups(), std::vector<std::string>{"page.bak.1"}) << c.name;
    EXPECT_EQ(ReadBytes(Backup("page.bak.1")), older) << c.name;
    std::vector<std::string> warnings;
    const std::vector<BackupRecord> records = backups.Records(warnings);
    EXPECT_EQ(records.size(), 1u) << c.name << ": only the older backup is listed";
    EXPECT_EQ(records.at(0).sha256, Sha256Hex(older)) << c.name;
    EXPECT_EQ(NamesIn(dir.path() / "site"), site) << c.name << ": no output, no temporary file";
    if (fifo >= 0) {
      char byte;
      EXPECT_EQ(::read(fifo, &byte, 1), -1) << c.name << ": the stream got bytes";
      ::close(fifo);
    }
  }
}

TEST_F(PageRunTest, DryRunWritesNothing) {
  const std::string path = Page("dry.htm", " a \n");
  BackupFolder backups(backup_folder);
  WorkerPool pool(1);
  PageRun page(&backups, pool);
  const RunOutcome outcome = page.Prepare(FilePage{path}, NoOutput{}, memo1);
  page.Flush();
  EXPECT_EQ(page.Commit(), "");
  EXPECT_EQ(ReadBytes(path), " a \n");
  EXPECT_FALSE(std::filesystem::exists(backup_folder));
  EXPECT_EQ(outcome.status, RunStatus::kCompressed);
  EXPECT_EQ(outcome.original_size, 4u);
  EXPECT_EQ(outcome.compressed_size, 11u);
  EXPECT_EQ(outcome.output_path, "");
  EXPECT_EQ(outcome.backup_path, "");
}

}  // namespace
}  // namespace tarvik
