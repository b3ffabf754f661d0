#include "file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_io_seams.h"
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

// Makes StagedFile take hidden names for one scope, or not.
class HiddenNamesOnly {
 public:
  explicit HiddenNamesOnly(bool only) { seams::TakeHiddenNamesOnly(only); }
  ~HiddenNamesOnly() { seams::TakeHiddenNamesOnly(false); }
};

// The hidden names of unfinished files in `folder`.
std::vector<std::string> HiddenIn(const std::filesystem::path& folder) {
  std::vector<std::string> hidden;
  for (const std::string& name : testing::NamesIn(folder)) {
    if (name.starts_with(".tarvik-")) hidden.push_back((folder / name).string());
  }
  return hidden;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileIoTest, KeepsAnOutputPrivateUntilItIsInPlace) {
  // Where unnamed files are missing (NFS) the output has a name while it is written, and a
  // mode narrowed later does not take back what another user opened meanwhile.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  struct Case {
    const char* name;
    bool hidden;
    std::optional<mode_t> existing;
    mode_t after;
  };
  const Case cases[] = {
      {"new page, hidden name", true, std::nullopt, 0666 & ~umask},
      {"private page, hidden name", true, 0600, 0600},
      {"page of 0644, hidden name", true, 0644, 0644},
      {"new page, unnamed", false, std::nullopt, 0666 & ~umask},
      {"page of 0640, unnamed", false, 0640, 0640},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const HiddenNamesOnly only(c.hidden);
    const std::string page = dir / "page.htm";
    if (c.existing) {
      testing::WriteBytes(page, "old");
      ASSERT_EQ(::chmod(page.c_str(), *c.existing), 0);
    }
    Replacement replacement(ResolveOutput(page), {"new"}, "", page);
    const std::vector<std::string> hidden = HiddenIn(dir.path());
    ASSERT_EQ(hidden.size(), c.hidden ? 1u : 0u) << c.name;
    if (c.hidden) {
      EXPECT_EQ(ModeOf(hidden[0]), 0600u) << c.name << ": while written";
    }
    replacement.Flush();
    replacement.Commit();
    EXPECT_EQ(ModeOf(page), c.after) << c.name << ": in place";
    EXPECT_EQ(testing::ReadBytes(page), "new") << c.name;
    EXPECT_EQ(HiddenIn(dir.path()), std::vector<std::string>()) << c.name;
  }
}

// The pipes of a child process that stops while a thread takes a name.
int listed[2], go[2], told[2];

void Tell(int fd, char what) { ASSERT_EQ(::write(fd, &what, 1), 1); }

char Hear(int fd) {
  char what = 0;
  return ::read(fd, &what, 1) == 1 ? what : '\0';
}

TEST(FileIoTest, RemovesTheHiddenNameOfAFileBeingWrittenWhenStopped) {
  // Where files cannot be made without a name, one that is being written has a hidden
  // name; SIGTERM must not leave it. Without the handler it would stay, as the second row
  // shows.
  for (const bool handled : {true, false}) {
    TempFolder dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      seams::TakeHiddenNamesOnly(true);
      if (handled) RemoveTemporariesOnSignals();
      Replacement output(ResolveOutput(dir / "page.htm"), {"half of it"}, "", dir / "page.htm");
      Tell(ready[1], 'w');
      for (;;) ::pause();
    }
    Hear(ready[0]);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << handled;
    EXPECT_EQ(HiddenIn(dir.path()).size(), handled ? 0u : 1u) << handled;
  }
}

TEST(FileIoTest, TakesNoHiddenNameOnceStopping) {
  // The signal's handler removes the names listed so far. A thread that listed its name
  // and makes the file after the handler passed must not leave it when the signal ends the
  // process.
  TempFolder dir;
  ASSERT_EQ(::pipe(listed), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    seams::TakeHiddenNamesOnly(true);
    seams::BeforeNaming([] {
      Tell(listed[1], 'l');
      Hear(go[0]);
    });
    seams::WhenStopped([] { Tell(told[1], 's'); });
    std::thread writer([&dir] {
      const Replacement output(ResolveOutput(dir / "page.htm"), "", dir / "page.htm");
      Tell(told[1], 'm');
      for (;;) ::pause();  // as the signal would have ended the process here
    });
    Hear(listed[0]);
    seams::StopAndRemoveTemporaries();
    Tell(go[1], 'g');
    writer.join();
  }
  ::close(told[1]);
  const char what = Hear(told[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {listed[0], listed[1], go[0], go[1], told[0]}) ::close(fd);
  EXPECT_EQ(what, 's') << "the thread waits for the end instead of making the file";
  EXPECT_EQ(HiddenIn(dir.path()), std::vector<std::string>());
}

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

TEST(FileIoTest, FindsTheRealPathOfAFolderStillToBeMade) {
  TempFolder dir;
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

TEST(FileIoTest, TellsAPathWithinAFolderByWholeNames) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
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
