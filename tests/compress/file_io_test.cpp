/*
 * Checks the file helpers against real temporary folders and real environment variables: where
 * backups go, how a read error is worded, when a target changes, and how paths are resolved and
 * compared. Tests that touch the disk make their own TempFolder, so they share no files. The
 * environment belongs to the whole process, so changes to it go through ScopedEnv, which puts the
 * earlier state back.
 */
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
  // The old value is copied before the change, since setenv and unsetenv may invalidate the
  // pointer that getenv returned. Only the pointer to the name is kept, so the name must outlive
  // this object, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // No old value means the variable did not exist; one that was set but empty is restored as
    // empty.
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
    // Undone at the end of each round, while HOME stays fixed so that the fallback path is
    // predictable.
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

TEST(FileIoTest, FindsTheRealPathOfAFolderStillToBeMade) {
  TempFolder dir;
  // The temporary folder may itself be reached through a link, so the expected paths are built on
  // its resolved form.
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir.path() / "a/b");
  // The target is relative to the folder holding the link. So link/../new goes to a/b, up to a,
  // and on to a/new; dropping "link/.." as mere text would give new in the base folder.
  std::filesystem::create_directory_symlink("a/b", dir.path() / "link");
  struct Case {
    const char* path;
    const char* real;
  };
  const Case cases[] = {
      {"a/b", "/a/b"},
      {"a/b//", "/a/b"},
      {"link", "/a/b"},
      {"a/new/../b/./c", "/a/b/c"},
      {"link/new/more/", "/a/b/new/more"},
      // ".." after a link leaves the folder the link leads to, as the system takes it.
      {"link/../new", "/a/new"},
      {"link/new/../..", "/a"},
      {"gone/../a", "/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RealPath(dir / c.path), base + c.real) << c.path;
  }
}

TEST(FileIoTest, TellsAPathWithinAFolderByWholeNames) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // "/a/bc" begins with the characters of "/a/b" yet is its sibling, so a bare prefix test would
  // fail here. A folder counts as within itself.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b", "/", true},    {"/", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LiesWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace tarvik
