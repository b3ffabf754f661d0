#include "hidden_names.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "file_error.h"
#include "file_io_seams.h"

namespace tarvik {

namespace {

std::atomic<void (*)()> before_naming{nullptr};
std::atomic<void (*)()> when_stopped{nullptr};

// The names of unfinished files, for the signal handler to remove. Slots hold whole paths so
// that the handler needs nothing but unlink(2); a slot is written before it is marked ready,
// and the handler takes each ready one for itself before it reads the path, so that no
// thread writes a path the handler is reading.
class TemporaryNames {
 public:
  // The slot holding `path`, or -1 when all are taken (the name is then removed only by the
  // normal paths).
  int Add(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (std::size_t i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (slots_[i].state.compare_exchange_strong(expected, kWriting)) {
        std::memcpy(slots_[i].path, path.c_str(), path.size() + 1);
        slots_[i].state.store(kReady);
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // A slot the handler has taken stays its own: the process is ending.
  void Remove(int slot) {
    if (slot < 0) return;
    int expected = kReady;
    slots_[static_cast<std::size_t>(slot)].state.compare_exchange_strong(expected, kFree);
  }
  // Async-signal-safe. From its first step on, Stopping() tells every thread not to make
  // a name.
  void StopAndUnlinkAll() {
    stopping_.store(true);
    for (Slot& slot : slots_) {
      // The handler of a second signal goes over the slots that the first has taken too:
      // either may end the process first.
      int state = kReady;
      if (slot.state.compare_exchange_strong(state, kRemoving) || state == kRemoving) {
        ::unlink(slot.path);
      }
    }
  }
  bool Stopping() const { return stopping_.load(); }

 private:
  static constexpr int kFree = 0, kWriting = 1, kReady = 2, kRemoving = 3;
  static constexpr std::size_t kSlots = 1024;
  struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX] = {};
  };
  std::atomic<bool> stopping_{false};
  std::array<Slot, kSlots> slots_;
};

TemporaryNames& Temporaries() {
  // Zero at start and nothing to destroy, so it lives in memory the program never touches
  // until a name is listed, and a late signal still finds it.
  static constinit TemporaryNames names;
  return names;
}

void RemoveTemporariesAndDie(int signal_number) {
  Temporaries().StopAndUnlinkAll();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// A thread that finds the process stopping waits for the signal's handler to end it, which
// it does as soon as it has removed the names.
[[noreturn]] void WaitForTheEnd() {
  if (const auto hook = when_stopped.load()) hook();
  for (;;) ::pause();
}

// The process's id, asked once: every named file carries it.
pid_t ProcessId() {
  static const pid_t pid = ::getpid();
  return pid;
}

std::string RandomSuffix() {
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      std::hash<std::thread::id>{}(std::this_thread::get_id())};
  char digits[16];
  const auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, random() & 0xFFFFFFFFFFull, 36);
  return std::string(digits, end);
}

}  // namespace

void seams::BeforeNaming(void (*hook)()) { before_naming = hook; }
void seams::WhenStopped(void (*hook)()) { when_stopped = hook; }
void seams::StopAndRemoveTemporaries() { Temporaries().StopAndUnlinkAll(); }

void RemoveTemporariesOnSignals() {
  Temporaries();
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndDie;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

void SweepLeftovers(const std::string& folder) {
  static std::mutex mutex;
  static std::unordered_set<std::string> swept;
  {
    const std::lock_guard lock(mutex);
    if (!swept.insert(folder).second) return;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".tarvik-") || !name.ends_with(".tmp")) continue;
    const std::size_t dash = name.find('-', 8);
    pid_t pid = 0;
    std::from_chars(name.data() + 8, name.data() + (dash == std::string::npos ? 8 : dash), pid);
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
  }
}

std::pair<std::string, int> TakeHiddenNameIn(const std::string& folder,
                                             const std::function<bool(const std::string&)>& make,
                                             std::string_view what, std::string_view shown) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        folder + "/.tarvik-" + std::to_string(ProcessId()) + "-" + RandomSuffix() + ".tmp";
    // Listed before it exists, so that a signal never finds it unlisted.
    const int slot = Temporaries().Add(path);
    if (const auto hook = before_naming.load()) hook();
    // Once the handler has begun no name is made, and one made meanwhile is removed here:
    // the handler may have passed its slot before the file had the name.
    if (Temporaries().Stopping()) WaitForTheEnd();
    const bool made = make(path);
    const int error = errno;
    if (Temporaries().Stopping()) {
      if (made) ::unlink(path.c_str());
      WaitForTheEnd();
    }
    if (made) return {std::move(path), slot};
    Temporaries().Remove(slot);
    if (error != EEXIST) ThrowFileError("write", what, shown, error);
  }
  ThrowFileError("write", what, shown, EEXIST);
}

void UnlistHiddenName(int slot) { Temporaries().Remove(slot); }

}  // namespace tarvik
