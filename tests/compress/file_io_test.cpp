#include "file_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace tarvik {
namespace {

using testing::TempFolder;

// Sets an environment variable for one scope, or unsets it for nullptr.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileIoTest, KeepsBackupsInTheUsersDataFolder) {
  struct Case {
    const char* name;
    const char* data_home;
    const char* expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME set", "/data", "/data/tarvik/Backup"},
      {"XDG_DATA_HOME unset", nullptr, "/home/me/.local/share/tarvik/Backup"},
      {"XDG_DATA_HOME empty", "", "/home/me/.local/share/tarvik/Backup"},
      {"XDG_DATA_HOME relative is ignored", "rel", "/home/me/.local/share/tarvik/Backup"},
  };
  ScopedEnv home("HOME", "/home/me");
  for (const Case& c : cases) {
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(DefaultBackupFolder(), c.expected) << c.name;
  }
}

TEST(FileIoTest, NamesTheFileAndTheReasonWhenReadingFails) {
  TempFolder dir;
  try {
    ReadFile(dir / "none.htm");
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot read \"" + (dir / "none.htm") + "\": No such file or directory");
  }
}

TEST(FileIoTest, ReplacesATargetOnlyWhenCommitted) {
  TempFolder dir;
  testing::WriteBytes(dir / "page.htm", "old");
  {
    Replacement dropped(ResolveOutput(dir / "page.htm"), {"new"}, "", dir / "page.htm");
    dropped.Flush();
    EXPECT_EQ(testing::ReadBytes(dir / "page.htm"), "old") << "prepared, not yet committed";
  }
  EXPECT_EQ(testing::NamesIn(dir.path()), std::vector<std::string>{"page.htm"})
      << "a dropped replacement leaves nothing";
  EXPECT_EQ(testing::ReadBytes(dir / "page.htm"), "old");

  ReplaceFile(dir / "page.htm", {"ne", "w"});
  EXPECT_EQ(testing::ReadBytes(dir / "page.htm"), "new");
  EXPECT_EQ(testing::NamesIn(dir.path()), std::vector<std::string>{"page.htm"});
}

TEST(FileIoTest, MakesTheBackupFolderWithItsParents) {
  TempFolder dir;
  MakeBackupFolder(dir / "a/b/Backup");
  MakeBackupFolder(dir / "a/b/Backup");  // there already: fine
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/Backup"));
}

}  // namespace
}  // namespace tarvik
