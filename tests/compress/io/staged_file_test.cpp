#include "staged_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_io_seams.h"
#include "hidden_names.h"
#include "output_target.h"
#include "temp_folder.h"

namespace tarvik {
namespace {

using testing::TempFolder;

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

TEST(StagedFileTest, KeepsAnOutputPrivateUntilItIsInPlace) {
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

TEST(StagedFileTest, RemovesItsHiddenNameWhenASignalEndsTheProcess) {
  // Where files cannot be made without a name, one that is being written has a hidden
  // name, which no signal that ends the run may leave behind. Without the handler it would
  // stay, as the last row shows.
  struct Case {
    int signal_number;
    bool handled;
  };
  const Case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}};
  for (const Case& c : cases) {
    TempFolder dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      seams::TakeHiddenNamesOnly(true);
      if (c.handled) RemoveTemporariesOnSignals();
      StagedFile file(dir.path().string(), "", dir / "page.htm");
      file.Write("half of it");
      file.Flush();
      Tell(ready[1], 'w');
      for (;;) ::pause();
    }
    Hear(ready[0]);
    ::kill(child, c.signal_number);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    const std::string row =
        strsignal(c.signal_number) + std::string(c.handled ? "" : ", unhandled");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << row;
    EXPECT_EQ(HiddenIn(dir.path()).size(), c.handled ? 0u : 1u) << row;
  }
}

TEST(StagedFileTest, TakesNoHiddenNameOnceStopping) {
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

TEST(StagedFileTest, ReplacesATargetOnlyWhenCommitted) {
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

}  // namespace
}  // namespace tarvik
