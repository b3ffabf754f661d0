/*
 * Checks the error text of a failed ReadFile, and that MakeBackupFolder makes nested folders and
 * accepts one already there.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file_error.h"
#include "temp_folder.h"

namespace tarvik {
namespace {

using testing::TempFolder;

TEST(FilesTest, NamesTheFileAndTheReasonWhenReadingFails) {
  TempFolder dir;
  try {
    ReadFile(dir / "none.htm");
    FAIL() << "no error";
  } catch (const FileError& error) {
    // The reason is the C locale's wording for ENOENT, compared exactly together with the quoted
    // path.
    EXPECT_EQ(std::string(error.what()),
              "Cannot read \"" + (dir / "none.htm") + "\": No such file or directory");
  }
}

TEST(FilesTest, MakesTheBackupFolderWithItsParents) {
  TempFolder dir;
  MakeBackupFolder(dir / "a/b/Backup");
  MakeBackupFolder(dir / "a/b/Backup");  // there already: fine
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/Backup"));
}

}  // namespace
}  // namespace tarvik
