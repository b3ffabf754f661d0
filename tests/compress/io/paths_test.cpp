/*
 * Checks RealPath in a temporary folder that holds a real a/b and a symbolic link to it, and
 * LiesWithin on plain strings that need no files.
 */
#include "paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_folder.h"

namespace tarvik {
namespace {

using testing::TempFolder;

TEST(PathsTest, FindsTheRealPathOfAFolderStillToBeMade) {
  TempFolder dir;
  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // canonical form.
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir.path() / "a/b");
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

TEST(PathsTest, TellsAPathWithinAFolderByWholeNames) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // "/a/bc" begins with the characters of "/a/b" but has another last name, so it lies outside; a
  // folder counts as within itself.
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
