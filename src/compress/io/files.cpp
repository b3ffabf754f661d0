#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "crash_seams.h"
#include "durability.h"
#include "file_error.h"
#include "paths.h"

namespace tarvik {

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

void WriteDescriptor(int fd, std::string_view bytes, std::string_view what,
                     std::string_view shown) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("write", what, shown, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void WriteDescriptor(int fd, std::string_view bytes, std::string_view name) {
  WriteDescriptor(fd, bytes, "", name);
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

FileStamp StampOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

}  // namespace tarvik
