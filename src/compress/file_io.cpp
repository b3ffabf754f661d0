#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "large_memory.h"

namespace tarvik {

namespace {

[[noreturn]] void Fail(std::string_view verb, std::string_view what, std::string_view path,
                       int error) {
  std::string message = "Cannot ";
  message += verb;
  message += ' ';
  if (!what.empty()) {
    message += what;
    message += ' ';
  }
  message += '"';
  message += path;
  message += "\": ";
  message += std::strerror(error);
  throw FileError(message);
}

// Closes a descriptor when it goes out of scope and removes the file it was made for, unless
// the file was kept.
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        path_(std::move(other.path_)),
        kept_(std::exchange(other.kept_, true)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; returns its error, or 0.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  void Keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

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

// The file a chain of links at `path` ends in; `path` itself when it is no link.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return path;
    target.resize(static_cast<std::size_t>(length));
    path = target.starts_with('/') ? target : FolderOf(path) + "/" + target;
  }
  return path;
}

// Opens a new, empty file beside `near`, readable as the user's umask allows.
TemporaryFile MakeTemporary(const std::string& near, std::string_view what,
                            const std::string& shown) {
  static std::mt19937_64 random{std::random_device{}()};
  // The name stays below the usual limit of 255 bytes.
  const std::string stem = FolderOf(near) + "/." + NameOf(near).substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    const auto [end, ec] = std::to_chars(suffix, suffix + 16, random() & 0xFFFFFFFFFFull, 36);
    std::string path = stem + std::string(suffix, end) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TemporaryFile(fd, std::move(path));
    if (errno != EEXIST) Fail("write", what, shown, errno);
  }
  Fail("write", what, shown, EEXIST);
}

constexpr int kNewFileMode = -1;

void WriteAll(int fd, std::string_view bytes, std::string_view what, std::string_view shown) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("write", what, shown, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes `parts` to a new temporary file beside `target` with the permission bits `mode`
// (kNewFileMode: as the umask gives a new file). The bytes are not flushed to disk yet.
TemporaryFile WriteTemporary(const std::string& target,
                             std::initializer_list<std::string_view> parts, std::string_view what,
                             const std::string& shown, int mode = kNewFileMode) {
  TemporaryFile file = MakeTemporary(target, what, shown);
  if (mode != kNewFileMode && ::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) {
    Fail("write", what, shown, errno);
  }
  for (std::string_view part : parts) WriteAll(file.fd(), part, what, shown);
  return file;
}

// Flushes the temporary file to disk and closes it.
void Flush(TemporaryFile& file, std::string_view what, const std::string& shown) {
  if (::fsync(file.fd()) != 0) Fail("write", what, shown, errno);
  if (const int error = file.Close(); error != 0) Fail("write", what, shown, error);
}

// Flushes the temporary file to disk and renames it over `target`.
void Commit(TemporaryFile& file, const std::string& target, std::string_view what,
            const std::string& shown) {
  Flush(file, what, shown);
  if (::rename(file.path().c_str(), target.c_str()) != 0) Fail("write", what, shown, errno);
  file.Keep();
}

bool SameBytes(const std::string& path, std::string_view bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return false;
  }
  try {
    return ReadFile(path) == bytes;
  } catch (const FileError&) {
    return false;  // an unreadable older backup is kept under a number of its own
  }
}

// The highest N of the names `<name>.N` in `folder`, or 0.
unsigned long HighestNumber(const std::string& folder, const std::string& name) {
  unsigned long highest = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::string prefix = name + ".";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (!entry_name.starts_with(prefix)) continue;
    const std::string_view digits = entry_name.substr(prefix.size());
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
        number > highest) {
      highest = number;
    }
  }
  ::closedir(dir);
  return highest;
}

// Gives the backup at `path` the next free number, keeping the name `path` in place until
// the new backup replaces it.
void NumberOlderBackup(const std::string& folder, const std::string& path) {
  const std::string name = NameOf(path);
  for (unsigned long number = HighestNumber(folder, name) + 1;; ++number) {
    const std::string numbered = path + "." + std::to_string(number);
    if (::link(path.c_str(), numbered.c_str()) == 0) return;
    if (errno == EEXIST) continue;
    // File systems without hard links: fall back to a rename onto a free name.
    struct stat st;
    if (::lstat(numbered.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), numbered.c_str()) == 0) return;
    Fail("rename", "the backup", path, errno);
  }
}

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadDescriptor(int fd, std::string_view name, std::size_t room) {
  std::string bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size, so that the end is seen without growing the string.
    const std::size_t size = room + static_cast<std::size_t>(st.st_size) + 1;
    bytes.reserve(size);
    PreferHugePages(bytes.data(), bytes.capacity());
    bytes.resize(size);
  } else {
    bytes.resize(room + (1 << 16));
  }
  std::size_t filled = room;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("read", "", name, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::string ReadFile(const std::string& path, std::size_t room) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("read", "", path, errno);
  try {
    std::string bytes = ReadDescriptor(fd, path, room);
    ::close(fd);
    return bytes;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void WriteDescriptor(int fd, std::string_view bytes, std::string_view name) {
  WriteAll(fd, bytes, "", name);
}

Replacement PrepareReplacement(const std::string& path,
                               std::initializer_list<std::string_view> parts,
                               std::string_view what) {
  std::string target = FollowLinks(path);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) Fail("write", what, path, EISDIR);
  TemporaryFile file = WriteTemporary(target, parts, what, path,
                                      exists ? static_cast<int>(st.st_mode & 07777) : kNewFileMode);
  Flush(file, what, path);
  file.Keep();
  return Replacement(file.path(), std::move(target), what, path);
}

Replacement::Replacement(Replacement&& other) noexcept
    : temporary_(std::exchange(other.temporary_, std::string())),
      target_(std::move(other.target_)),
      what_(std::move(other.what_)),
      shown_(std::move(other.shown_)) {}

Replacement::~Replacement() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void Replacement::Commit() {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) Fail("write", what_, shown_, errno);
  temporary_.clear();
}

void ReplaceFile(const std::string& path, std::initializer_list<std::string_view> parts,
                 std::string_view what) {
  PrepareReplacement(path, parts, what).Commit();
}

void MakeBackupFolder(const std::string& path) {
  std::string folder;
  std::size_t at = 0;
  while (at != std::string::npos) {
    const std::size_t next = path.find('/', at + 1);
    folder = path.substr(0, next);
    at = next;
    if (folder.empty() || folder == "/") continue;
    if (::mkdir(folder.c_str(), 0777) == 0) continue;
    const int error = errno;
    struct stat st;
    if (error == EEXIST && ::stat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      Fail("make", "the backup folder", path, ENOTDIR);
    }
    Fail("make", "the backup folder", path, error);
  }
}

struct PendingBackup::Verdict {
  enum Kind { kOpen, kKeep, kKeepOlder, kDrop };
  std::mutex mutex;
  std::condition_variable given;
  Kind kind = kOpen;

  void Give(Kind verdict) {
    {
      const std::lock_guard lock(mutex);
      kind = verdict;
    }
    given.notify_all();
  }
  Kind Await() {
    std::unique_lock lock(mutex);
    given.wait(lock, [this] { return kind != kOpen; });
    return kind;
  }
  bool Dropped() {
    const std::lock_guard lock(mutex);
    return kind == kDrop;
  }
  void DropUnlessGiven() {
    {
      const std::lock_guard lock(mutex);
      if (kind == kOpen) kind = kDrop;
    }
    given.notify_all();
  }
};

namespace {

// Copies the file `source` into `file` in slices, until done or dropped.
void CopyInto(TemporaryFile& file, const std::string& source, const std::string& shown,
              const std::function<bool()>& dropped) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("read", "", source, errno);
  const auto closer = [](const int* fd) { ::close(*fd); };
  const std::unique_ptr<const int, decltype(closer)> in_closed(&in, closer);
  constexpr std::size_t kSlice = std::size_t{4} << 20;
  const auto slice = std::make_unique<char[]>(kSlice);
  while (!dropped()) {
    const ssize_t got = ::read(in, slice.get(), kSlice);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("read", "", source, errno);
    }
    if (got == 0) return;
    WriteAll(file.fd(), {slice.get(), static_cast<std::size_t>(got)}, "the backup", shown);
  }
}

}  // namespace

PendingBackup::PendingBackup(std::string folder, std::string_view base, std::string source)
    : path_(folder + "/" + std::string(base) + ".bak"), verdict_(std::make_shared<Verdict>()) {
  auto copying = [folder = std::move(folder), path = path_, source = std::move(source),
                  verdict = verdict_]() -> std::string {
    MakeBackupFolder(folder);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Fail("write", "the backup", path, EISDIR);
    }
    TemporaryFile file = MakeTemporary(path, "the backup", path);
    CopyInto(file, source, path, [&] { return verdict->Dropped(); });
    switch (verdict->Await()) {
      case Verdict::kOpen:
      case Verdict::kDrop:
        return "";
      case Verdict::kKeepOlder:
        return path;
      case Verdict::kKeep:
        break;
    }
    if (::lstat(path.c_str(), &st) == 0) NumberOlderBackup(folder, path);
    Commit(file, path, "the backup", path);
    return path;
  };
  done_ = std::async(std::launch::async, std::move(copying));
}

PendingBackup::~PendingBackup() {
  if (!done_.valid()) return;
  verdict_->DropUnlessGiven();
  // A dropped copy's failure concerns nobody: no backup was asked of it.
  done_.wait();
}

void PendingBackup::Keep(std::string_view bytes) {
  verdict_->Give(SameBytes(path_, bytes) ? Verdict::kKeepOlder : Verdict::kKeep);
}

std::string PendingBackup::Finish() { return done_.get(); }

std::string AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) throw FileError("Cannot find the current folder: " + error.message());
  return absolute.string();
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
