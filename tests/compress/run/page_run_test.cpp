#include "page_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup.h"
#include "file_io.h"
#include "line_buffer.h"
#include "temp_folder.h"
#include "worker_pool.h"

namespace tarvik {
namespace {

using testing::NamesIn;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

class PageRunTest : public ::testing::Test {
 protected:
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

  TempFolder dir;
  std::string backup_folder = dir / "data/tarvik/Backup";
  LineBuffer memo1;
};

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
