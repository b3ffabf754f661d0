#include "staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "attributes.h"
#include "crash_seams.h"
#include "durability.h"
#include "file_error.h"
#include "file_io_seams.h"
#include "files.h"
#include "hidden_names.h"
#include "paths.h"

namespace tarvik {

namespace {

std::atomic<bool> hidden_names_only{false};

// Unfinished files are open to their owner only: a mode narrowed later does not take back
// what another user opened meanwhile.
constexpr mode_t kPrivate = 0600;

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

}  // namespace

void seams::TakeHiddenNamesOnly(bool only) { hidden_names_only = only; }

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
  UnlistHiddenName(slot_);
}

void StagedFile::Write(std::string_view bytes) {
  // A small page's result comes in a few calls; they go to the system in one write.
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
  WriteDescriptor(fd_, bytes, what_, shown_);
  Sent(bytes.size());
}

void StagedFile::Drain() {
  if (gathered_.empty()) return;
  WriteDescriptor(fd_, gathered_, what_, shown_);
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
  UnlistHiddenName(std::exchange(slot_, -1));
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
    UnlistHiddenName(std::exchange(slot_, -1));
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
  UnlistHiddenName(slot);
  if (renamed != 0) ThrowFileError("write", "", path, error);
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
      for (std::string_view part : parts) WriteDescriptor(target.fd, part, what, path);
      return;
    case OutputTarget::kStream: {
      const int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) ThrowFileError("write", what, path, errno);
      try {
        for (std::string_view part : parts) WriteDescriptor(fd, part, what, path);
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

}  // namespace tarvik
