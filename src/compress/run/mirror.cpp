#include "mirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "line_buffer.h"
#include "line_compressor.h"

namespace tarvik {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The target text of the link at `path`, or nothing when it is none.
std::optional<std::string> LinkTarget(const std::string& path) {
  std::vector<char> target(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      return std::string(target.data(), static_cast<std::size_t>(length));
    }
    target.resize(target.size() * 4);
  }
}

bool OpensWithMarker(const std::string& output, const timespec& modified) {
  const int fd = ::open(output.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char head[kUtf8Mark.size() + kMarker.size()];
  // Looked at through the descriptor it is read by, so that what is judged is what was read.
  bool marked = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && SameTime(st.st_mtim, modified);
  if (marked) {
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    std::string_view start(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (start.starts_with(kUtf8Mark)) start.remove_prefix(kUtf8Mark.size());
    marked = start.starts_with(kMarker);
  }
  ::close(fd);
  return marked;
}

}  // namespace

bool IsCurrentOutput(MirrorKind kind, const std::string& source, const struct stat& source_stat,
                     const std::string& output) {
  if (kind == MirrorKind::kPage) return OpensWithMarker(output, source_stat.st_mtim);
  struct stat st;
  if (::lstat(output.c_str(), &st) != 0) return false;
  if (kind == MirrorKind::kLink) {
    if (!S_ISLNK(st.st_mode)) return false;
    const std::optional<std::string> target = LinkTarget(output);
    return target && target == LinkTarget(source);
  }
  return S_ISREG(st.st_mode) && SameTime(st.st_mtim, source_stat.st_mtim) &&
         st.st_size == source_stat.st_size && (st.st_mode & 07777) == (source_stat.st_mode & 07777);
}

timespec OutputTime(const timespec& modified) {
  // Two seconds cover a tick of the kernel's clock and the coarsest file times there are
  // (FAT's); a source changed longer ago than that cannot change again under the same time.
  constexpr time_t kSettled = 2;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (modified.tv_sec + kSettled < now.tv_sec) return modified;
  if (modified.tv_nsec > 0) return {modified.tv_sec, modified.tv_nsec - 1};
  return {modified.tv_sec - 1, 999'999'999};
}

void MakeMirroredFolder(const std::string& tree, const std::string& folder) {
  static std::mutex mutex;
  static std::unordered_set<std::string> made;
  {
    const std::lock_guard lock(mutex);
    if (made.count(folder) != 0) return;
  }
  // The tree itself and what leads to it are the user's to name, links and all.
  if (tree.empty() || !folder.starts_with(tree) || folder.size() <= tree.size() + 1 ||
      (folder[tree.size()] != '/' && !tree.ends_with('/'))) {
    MakeFolders(folder, "the folder");
  } else {
    MakeMirroredFolder(tree, FolderOf(folder));
    // Another thread may make or replace the same folder meanwhile: each turn sees what the
    // last one left.
    for (int attempt = 0;; ++attempt) {
      if (::mkdir(folder.c_str(), 0777) == 0) break;
      int error = errno;
      struct stat st;
      if (error == EEXIST && ::lstat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) break;
        error = ENOTDIR;
        if (S_ISLNK(st.st_mode) && attempt < 3) {
          if (::unlink(folder.c_str()) == 0 || errno == ENOENT) continue;
          error = errno;
        }
      }
      ThrowFileError("make", "the folder", folder, error);
    }
  }
  const std::lock_guard lock(mutex);
  made.insert(folder);
}

bool MirrorCopy::Prepare(const std::string& source, const std::string& tree,
                         const std::string& output) {
  output_ = output;
  struct stat before;
  if (::lstat(source.c_str(), &before) != 0) ThrowFileError("read", "", source, errno);
  if (S_ISLNK(before.st_mode)) {
    if (IsCurrentOutput(MirrorKind::kLink, source, before, output)) return false;
    link_ = LinkTarget(source);
    if (!link_) ThrowFileError("read", "", source, errno);
    MakeMirroredFolder(tree, FolderOf(output));
    return true;
  }
  if (!S_ISREG(before.st_mode)) {
    ThrowFileError("copy", "", source, std::string_view("Not a regular file or link"));
  }
  if (IsCurrentOutput(MirrorKind::kCopy, source, before, output)) return false;

  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) ThrowFileError("read", "", source, errno);
  try {
    MakeMirroredFolder(tree, FolderOf(output));
    struct stat there;
    existed_ = ::lstat(output.c_str(), &there) == 0;
    file_.emplace(FolderOf(output), "", output);
    const int out = file_->fd();
    bool shared = true;  // copy_file_range works between the two
    std::vector<char> buffer;
    for (;;) {
      constexpr std::size_t kStep = std::size_t{1} << 30;
      ssize_t got;
      if (shared) {
        got = ::copy_file_range(in, nullptr, out, nullptr, kStep, 0);
        // Where the kernel cannot copy between these two (other file systems on an older
        // kernel, special files), the bytes go through memory from where it stopped.
        if (got < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL ||
                        errno == ENOSYS || errno == ETXTBSY)) {
          shared = false;
          buffer.resize(std::size_t{1} << 17);
          continue;
        }
      } else {
        got = ::read(in, buffer.data(), buffer.size());
        if (got > 0) WriteDescriptor(out, {buffer.data(), static_cast<std::size_t>(got)}, output);
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowFileError("copy", "", source, errno);
      }
      if (got == 0) break;
      size_ += static_cast<std::uint64_t>(got);
    }
    struct stat after;
    if (::fstat(in, &after) != 0) ThrowFileError("read", "", source, errno);
    if (!(StampOf(after) == StampOf(before)) ||
        size_ != static_cast<std::uint64_t>(before.st_size)) {
      ThrowFileError("copy", "", source,
                     std::string_view("It was changed while it was copied, and is left out"));
    }
    ::close(in);
  } catch (...) {
    ::close(in);
    file_.reset();
    throw;
  }
  CopyAttributes(source, file_->fd(), "", output);
  file_->SetModified(OutputTime(before.st_mtim));
  return true;
}

std::string MirrorCopy::OutputFolder() const { return file_ || link_ ? FolderOf(output_) : ""; }

void MirrorCopy::Flush() {
  if (file_) file_->Flush();
}

void MirrorCopy::Commit() {
  if (link_) {
    PlaceLink(*link_, output_);
    link_.reset();
    return;
  }
  if (!file_) return;
  // A new name is given in one step; a file or link there is replaced by a rename, never
  // written through.
  if (existed_ || !file_->LinkAt(output_)) file_->ReplaceAt(output_);
  file_->Close();
  file_.reset();
}

}  // namespace tarvik
