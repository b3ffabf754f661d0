#include "file_io.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crash_seams.h"
#include "file_io_seams.h"

namespace tarvik {

void ThrowFileError(std::string_view verb, std::string_view what, std::string_view path,
                    std::string_view reason) {
  std::string action = "annot ";
  action += verb;
  action += ' ';
  if (!what.empty()) {
    action += what;
    action += ' ';
  }
  std::string message = "C" + action + '"';
  message += path;
  message += "\": ";
  message += reason;
  action.pop_back();
  throw FileError(message, std::string(path), "c" + action + ": " + std::string(reason));
}

std::string FileAndReason(const std::exception& error) {
  const auto* file = dynamic_cast<const FileError*>(&error);
  if (file == nullptr || file->path().empty()) return error.what();
  return file->path() + ": " + file->reason();
}

void ThrowFileError(std::string_view verb, std::string_view what, std::string_view path,
                    int error) {
  ThrowFileError(verb, what, path, std::string_view(std::strerror(error)));
}

namespace {

std::atomic<bool> hidden_names_only{false};
std::atomic<void (*)()> before_naming{nullptr};
std::atomic<void (*)()> when_stopped{nullptr};
std::atomic<bool> fail_new_names{false};

// Unfinished files are open to their owner only: a mode narrowed later does not take back
// what another user opened meanwhile.
constexpr mode_t kPrivate = 0600;

// Reading the umask means setting it, and a file that another thread made in between would
// get the wrong mode; so it is read once, before main, while one thread runs.
const mode_t process_umask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

// The permission bits that open(2) with 0666 gives a new file in `folder`: those of the
// folder's default access control list where it has one, which then stands for the umask.
mode_t NewFileMode(const std::string& folder) {
  std::vector<unsigned char> acl(512);
  const auto read = [&] {
    return ::getxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size());
  };
  ssize_t size;
  while ((size = read()) < 0 && errno == ERANGE) acl.resize(acl.size() * 4);
  if (size <= 4) return 0666 & ~process_umask;
  // A version word, then entries of a 16-bit tag, 16-bit permissions and a 32-bit id, all
  // little-endian.
  constexpr unsigned kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  unsigned user = 0, group = 0, other = 0;
  std::optional<unsigned> mask;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const unsigned tag = acl[at] | acl[at + 1] << 8;
    const unsigned permissions = (acl[at + 2] | acl[at + 3] << 8) & 7;
    if (tag == kUserObj) user = permissions;
    if (tag == kGroupObj) group = permissions;
    if (tag == kMask) mask = permissions;
    if (tag == kOther) other = permissions;
  }
  // Where the list names users or groups, the mask stands for the group's bits.
  return 0666 & (user << 6 | mask.value_or(group) << 3 | other);
}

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

void WriteAll(int fd, std::string_view bytes, std::string_view what, std::string_view shown) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("write", what, shown, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The descriptor a path such as /dev/stdout or /proc/self/fd/3 stands for, or -1.
int DescriptorNamed(std::string_view path) {
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return fd;
  }
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  return -1;
}

bool LinkDescriptor(int fd, const std::string& target) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    return ::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0;
  }
  return false;
}

// Removes the hidden files that runs killed outright left in `folder`: their process is gone.
// Each folder is swept once per process, the first time a file is staged in it.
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

// A hidden name of this process in `folder`, made by `make`, which fails with EEXIST when the
// name is taken, and its slot in the list that the signal handler removes.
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

}  // namespace

void seams::TakeHiddenNamesOnly(bool only) { hidden_names_only = only; }
void seams::BeforeNaming(void (*hook)()) { before_naming = hook; }
void seams::WhenStopped(void (*hook)()) { when_stopped = hook; }
void seams::FailNewNames(bool fail) { fail_new_names = fail; }
void seams::StopAndRemoveTemporaries() { Temporaries().StopAndUnlinkAll(); }

bool FillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free descriptor is this one.
    const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null < 0) return false;
    if (null != fd) {
      const int moved = ::dup2(null, fd);
      const int error = errno;
      ::close(null);
      errno = error;
      if (moved != fd) return false;
    }
  }
  return true;
}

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

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowFileError("read", "", path, errno);
  try {
    std::string bytes = ReadAll(fd, path);
    ::close(fd);
    return bytes;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::string ReadAll(int fd, std::string_view name) {
  try {
    std::string bytes;
    struct stat st;
    // One byte more than the size, so that the end is seen without growing the string.
    bytes.resize(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
                     ? static_cast<std::size_t>(st.st_size) + 1
                     : std::size_t{1} << 16);
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowFileError("read", "", name, errno);
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
  } catch (const std::bad_alloc&) {
    ThrowFileError("read", "", name, ENOMEM);
  }
}

void WriteDescriptor(int fd, std::string_view bytes, std::string_view name) {
  WriteAll(fd, bytes, "", name);
}

void FlushFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowFileError("flush the folder", "", path, errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; their names are as safe as they get.
  if (result != 0 && error != EINVAL && error != EROFS) {
    ThrowFileError("flush the folder", "", path, error);
  }
}

namespace {

void SyncEach(const std::vector<std::string>& folders) {
  std::vector<dev_t> synced;
  for (const std::string& folder : folders) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) ThrowFileError("flush the folder", "", folder, errno);
    if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowFileError("flush the folder", "", folder, errno);
    const int result = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) ThrowFileError("flush the folder", "", folder, error);
    synced.push_back(st.st_dev);
  }
}

}  // namespace

SyncedFileSystems SyncFileSystems(const std::vector<std::string>& folders) {
  if (!seams::SkipsFlush("batch-sync")) SyncEach(folders);
  return SyncedFileSystems();
}

std::size_t PagesPerBatch() {
  rlimit limit{};
  const rlim_t open_files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  const rlim_t pages = open_files > 256 ? (open_files - 128) / 3 : 32;
  return static_cast<std::size_t>(std::clamp<rlim_t>(pages, 32, 1024));
}

void FlushNewNames(const std::vector<std::string>& folders, std::size_t files) {
  if (seams::SkipsFlush("new-names")) return;
  if (fail_new_names) ThrowFileError("flush", "the folder", folders.empty() ? "" : folders[0], EIO);
  if (files >= kSyncFrom) {
    SyncEach(folders);
  } else {
    for (const std::string& folder : folders) FlushFolder(folder);
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void CopyAttributes(const std::string& from, int to, std::string_view what,
                    std::string_view shown) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) ThrowFileError("read", "", from, errno);
  // What the new file has already is not set again: a change of owner or mode is a write to
  // the file system's journal, for every page of a site.
  struct stat now {};
  const bool known = ::fstat(to, &now) == 0;
  if (!known || now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
    // Only a privileged process may give a file away; then at least the group is tried,
    // and otherwise the file stays the writer's, as a copy would.
    if (::fchown(to, st.st_uid, st.st_gid) != 0 && errno == EPERM) {
      static_cast<void>(::fchown(to, static_cast<uid_t>(-1), st.st_gid));
    }
  }
  // A change of owner clears the set-id bits, so the mode comes after it.
  if ((!known || (now.st_mode & 07777) != (st.st_mode & 07777) || (st.st_mode & 06000) != 0) &&
      ::fchmod(to, st.st_mode & 07777) != 0) {
    ThrowFileError("write", what, shown, errno);
  }

  std::vector<char> names(1024);
  ssize_t length;
  while ((length = ::listxattr(from.c_str(), names.data(), names.size())) < 0 && errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  if (length < 0) {
    if (errno == ENOTSUP) return;
    ThrowFileError("read", "", from, errno);
  }
  std::vector<char> value(4096);
  for (const char* name = names.data(); name < names.data() + length;
       name += std::strlen(name) + 1) {
    ssize_t size;
    while ((size = ::getxattr(from.c_str(), name, value.data(), value.size())) < 0 &&
           errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (size < 0) continue;  // gone meanwhile
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
      const bool user_attribute = std::string_view(name).starts_with("user.") ||
                                  std::string_view(name).starts_with("system.posix_acl");
      // Labels of the security modules and trusted attributes are the system's to give.
      if (user_attribute && errno != ENOTSUP) ThrowFileError("write", what, shown, errno);
    }
  }
}

StagedFile::StagedFile(const std::string& folder, std::string_view what, std::string shown)
    : folder_(folder), what_(what), shown_(std::move(shown)) {
  // A run killed outright may have left hidden names in any folder it wrote in.
  SweepLeftovers(folder_);
  if (!hidden_names_only) {
    // A file without a name cannot be opened by anyone else, so it may have from the start
    // the mode that the umask or the folder's default access control list gives a new
    // file, and needs no change of mode later.
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) unnamed_ = true;
    if (fd_ >= 0) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      ThrowFileError("write", what_, shown_, errno);
    }
  }
  TakeHiddenName([&](const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
    return fd_ >= 0;
  });
}

void StagedFile::TakeHiddenName(const std::function<bool(const std::string&)>& make) {
  std::tie(name_, slot_) = TakeHiddenNameIn(folder_, make, what_, shown_);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      what_(std::move(other.what_)),
      shown_(std::move(other.shown_)),
      name_(std::exchange(other.name_, std::string())),
      fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      gathered_(std::move(other.gathered_)),
      slot_(std::exchange(other.slot_, -1)),
      written_(std::exchange(other.written_, 0)),
      sent_(std::exchange(other.sent_, 0)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) ::unlink(name_.c_str());
  Temporaries().Remove(slot_);
}

void StagedFile::Write(std::string_view bytes) {
  // A small page's result comes in a few pieces; they go to the system in one write.
  constexpr std::size_t kGather = std::size_t{64} << 10;
  if (gathered_.size() + bytes.size() <= kGather) {
    gathered_.append(bytes);
    return;
  }
  Drain();
  if (bytes.size() <= kGather) {
    gathered_.append(bytes);
    return;
  }
  WriteAll(fd_, bytes, what_, shown_);
  Sent(bytes.size());
}

void StagedFile::Drain() {
  if (gathered_.empty()) return;
  WriteAll(fd_, gathered_, what_, shown_);
  Sent(gathered_.size());
  gathered_.clear();
}

void StagedFile::Sent(std::size_t bytes) {
  written_ += bytes;
  // A large file is sent to disk as it is written, so that the flush at the end waits for
  // its last bytes only. Only advice, as StartWriteback.
  constexpr std::uint64_t kSendEvery = std::uint64_t{8} << 20;
  if (written_ - sent_ >= kSendEvery) {
    static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(sent_),
                                        static_cast<off_t>(written_ - sent_),
                                        SYNC_FILE_RANGE_WRITE));
    sent_ = written_;
  }
}

void StagedFile::Flush() {
  Drain();
  if (::fsync(fd_) != 0) ThrowFileError("write", what_, shown_, errno);
}

void StagedFile::StartWriteback() {
  Drain();
  // The result is whole, and a batch holds a thousand of them until it is flushed: a
  // gathering buffer of each would add up to tens of megabytes.
  std::string().swap(gathered_);
  // Only advice: a file system that cannot do it writes the bytes at the flush.
  static_cast<void>(::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE));
}

void StagedFile::SetModified(const timespec& modified) {
  Drain();
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  if (::futimens(fd_, times) != 0) ThrowFileError("write", what_, shown_, errno);
}

void StagedFile::Close() {
  if (fd_ < 0) return;
  Drain();
  const int result = ::close(std::exchange(fd_, -1));
  if (result != 0 && errno != EINTR) ThrowFileError("write", what_, shown_, errno);
}

void StagedFile::EnsureName() {
  Drain();
  if (!name_.empty()) return;
  TakeHiddenName([&](const std::string& path) { return LinkDescriptor(fd_, path); });
}

void StagedFile::ReplaceAt(const std::string& target) {
  EnsureName();
  if (::rename(name_.c_str(), target.c_str()) != 0) ThrowFileError("write", what_, shown_, errno);
  name_.clear();
  Temporaries().Remove(std::exchange(slot_, -1));
}

bool StagedFile::LinkAt(const std::string& target) {
  Drain();
  const bool linked =
      name_.empty() ? LinkDescriptor(fd_, target) : ::link(name_.c_str(), target.c_str()) == 0;
  if (!linked) {
    if (errno == EEXIST) return false;
    ThrowFileError("write", what_, shown_, errno);
  }
  if (!name_.empty()) {
    ::unlink(name_.c_str());
    name_.clear();
    Temporaries().Remove(std::exchange(slot_, -1));
  }
  return true;
}

void PlaceLink(const std::string& target, const std::string& path) {
  const std::string folder = FolderOf(path);
  SweepLeftovers(folder);
  auto [name, slot] = TakeHiddenNameIn(
      folder, [&](const std::string& at) { return ::symlink(target.c_str(), at.c_str()) == 0; }, "",
      path);
  const int renamed = ::rename(name.c_str(), path.c_str());
  const int error = errno;
  if (renamed != 0) ::unlink(name.c_str());
  Temporaries().Remove(slot);
  if (renamed != 0) ThrowFileError("write", "", path, error);
}

OutputTarget ResolveOutput(const std::string& path, std::string_view what) {
  OutputTarget target;
  std::string at = path;
  struct stat st;
  bool known = false;  // st is what `at` names, no link
  for (int hops = 0;; ++hops) {
    if (const int fd = DescriptorNamed(at); fd >= 0) {
      target.kind = OutputTarget::kDescriptor;
      target.fd = fd;
      target.exists = true;
      return target;
    }
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) break;
      target.path = at;  // nothing there yet
      return target;
    }
    if (!S_ISLNK(st.st_mode)) {
      known = true;
      break;
    }
    if (hops == 40) break;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t length = ::readlink(at.c_str(), link.data(), link.size());
    if (length < 0) break;
    link.resize(static_cast<std::size_t>(length));
    at = link.starts_with('/') ? link : FolderOf(at) + "/" + link;
  }
  target.path = at;
  target.link = at != path;
  if (!known && ::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) ThrowFileError("write", what, path, errno);
    return target;
  }
  target.exists = true;
  target.device = st.st_dev;
  target.inode = st.st_ino;
  if (S_ISDIR(st.st_mode)) ThrowFileError("write", what, path, EISDIR);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    target.kind = OutputTarget::kStream;
  } else if (!S_ISREG(st.st_mode)) {
    ThrowFileError("write", what, path, std::string_view("Not a regular file"));
  }
  return target;
}

Replacement::Replacement(const OutputTarget& target, std::string_view what, std::string shown)
    : target_(target.path),
      folder_(FolderOf(target.path)),
      what_(what),
      existed_(target.exists),
      file_(folder_, what, std::move(shown)) {}

Replacement::Replacement(const OutputTarget& target, std::initializer_list<std::string_view> parts,
                         std::string_view what, std::string shown)
    : Replacement(target, what, std::move(shown)) {
  for (std::string_view part : parts) file_.Write(part);
}

void Replacement::Widen() {
  if (widened_) return;
  if (existed_) {
    CopyAttributes(target_, file_.fd(), what_, target_);
  } else if (!file_.unnamed()) {
    if (const mode_t mode = NewFileMode(folder_);
        mode != kPrivate && ::fchmod(file_.fd(), mode) != 0) {
      ThrowFileError("write", what_, target_, errno);
    }
  }
  widened_ = true;
}

void Replacement::Flush() {
  Widen();
  if (seams::SkipsFlush("output-data")) return file_.StartWriteback();
  file_.Flush();
}

void Replacement::Commit() {
  // After a flush it has them already; after a sync of its file system, the next sync puts
  // them on disk with its name.
  Widen();
  // A file that is not there yet gets its name in one step; one that is there is replaced
  // by a rename, which no reader ever sees half done.
  if (existed_ || !file_.LinkAt(target_)) file_.ReplaceAt(target_);
  file_.Close();
}

void ReplaceFile(const std::string& path, std::initializer_list<std::string_view> parts,
                 std::string_view what) {
  const OutputTarget target = ResolveOutput(path, what);
  switch (target.kind) {
    case OutputTarget::kDescriptor:
      for (std::string_view part : parts) WriteAll(target.fd, part, what, path);
      return;
    case OutputTarget::kStream: {
      const int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) ThrowFileError("write", what, path, errno);
      try {
        for (std::string_view part : parts) WriteAll(fd, part, what, path);
      } catch (...) {
        ::close(fd);
        throw;
      }
      if (::close(fd) != 0 && errno != EINTR) ThrowFileError("write", what, path, errno);
      return;
    }
    case OutputTarget::kRegular: {
      Replacement replacement(target, parts, what, path);
      replacement.Flush();
      replacement.Commit();
      FlushFolder(replacement.folder());
      return;
    }
  }
}

void MakeFolders(const std::string& path, std::string_view what, mode_t mode) {
  // Mostly only the last folder is missing: it is tried first, and its parents only when
  // they are missing too.
  std::string folder = path;
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  if (folder.empty() || folder == "/") return;
  // A new folder's name is on disk only once its parent is flushed, and the backups and
  // pages put in it later count on it being there after a crash.
  const auto made = [&] {
    const std::string parent = FolderOf(folder);
    if (seams::SkipsFlush("made-folders")) return;
    // A parent that this process may write in but not read cannot be opened to be flushed;
    // its names are as safe as they get.
    if (::access(parent.c_str(), R_OK) != 0 && errno == EACCES) return;
    FlushFolder(parent);
  };
  if (::mkdir(folder.c_str(), mode) == 0) return made();
  int error = errno;
  if (error == ENOENT) {
    const std::string parent = FolderOf(folder);
    if (parent != folder && parent != ".") {
      MakeFolders(parent, what, 0777);
      if (::mkdir(folder.c_str(), mode) == 0) return made();
      error = errno;
    }
  }
  struct stat st;
  if (error == EEXIST && ::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    ThrowFileError("make", what, path, ENOTDIR);
  }
  ThrowFileError("make", what, path, error);
}

std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) throw FileError("Cannot find the current folder: " + error.message());
  return absolute.string();
}

std::string TidyPath(const std::string& path) {
  std::string tidy = std::filesystem::path(path).lexically_normal().string();
  while (tidy.size() > 1 && tidy.ends_with('/')) tidy.pop_back();
  return tidy;
}

namespace {

std::optional<std::string> RealPathOf(const std::string& at) {
  char* resolved = ::realpath(at.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

}  // namespace

std::string PathCache::Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string current;
  {
    const std::lock_guard lock(mutex_);
    current = current_;
  }
  if (current.empty()) {
    current = AbsolutePath(".");
    if (current.ends_with("/.")) current.resize(current.size() - 2);
    const std::lock_guard lock(mutex_);
    current_ = current;
  }
  // Built piece by piece: GCC 12 warns wrongly of an overlap in the one-line form.
  std::string absolute = current;
  if (!absolute.ends_with('/')) absolute += '/';
  absolute += path;
  return absolute;
}

std::optional<std::string> PathCache::RealFolder(const std::string& folder) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = known_.find(folder); it != known_.end()) return it->second;
  }
  std::optional<std::string> real = RealPathOf(folder);
  if (real) {
    const std::lock_guard lock(mutex_);
    known_.emplace(folder, *real);
  }
  return real;
}

std::string AbsolutePath(const std::string& path, PathCache* cache) {
  return cache != nullptr ? cache->Absolute(path) : AbsolutePath(path);
}

std::string PagePath(const std::string& path, bool may_be_link, PathCache* cache) {
  const std::string absolute = TidyPath(AbsolutePath(path, cache));
  struct stat st;
  if (may_be_link && ::lstat(absolute.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (std::optional<std::string> file = RealPathOf(absolute)) return *file;
  }
  if (absolute == "/") return absolute;
  const std::string folder = FolderOf(absolute);
  const std::optional<std::string> real =
      cache != nullptr ? cache->RealFolder(folder) : RealPathOf(folder);
  if (!real) return absolute;
  return (*real == "/" ? "" : *real) + "/" + NameOf(absolute);
}

FileStamp StampOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

std::string RealPath(const std::string& path) {
  std::error_code error;
  std::string real = std::filesystem::weakly_canonical(AbsolutePath(path), error).string();
  if (error) return "";
  while (real.size() > 1 && real.ends_with('/')) real.pop_back();
  return real;
}

bool LiesWithin(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

std::string DefaultBackupFolder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const passwd* user = ::getpwuid(::getuid());
      home = user != nullptr ? user->pw_dir : "/tmp";
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/tarvik/Backup";
}

}  // namespace tarvik
