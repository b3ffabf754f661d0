#include "line_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "file_error.h"
#include "files.h"

namespace tarvik {

void LineBuffer::LoadFile(const std::string& path) {
  Clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowFileError("read", "", path, errno);
  try {
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (known) stamp_ = StampOf(st);
    if (known && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < kSmallPage) {
      ReadSmall(fd, static_cast<std::size_t>(st.st_size), path);
    } else {
      page_ = PageBytes::ReadDescriptor(fd, path);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void LineBuffer::ReadSmall(int fd, std::size_t size, std::string_view name) {
  // A file that grew since it was measured is read whole all the same.
  constexpr std::size_t kBehind = 64;
  std::size_t filled = 0;
  for (;;) {
    if (small_.size() < filled + kBehind + 4096)
      small_.resize(filled + kBehind + std::max<std::size_t>(size, 4096) + 4096);
    const std::size_t asked = small_.size() - kBehind - filled;
    const ssize_t got = ::read(fd, small_.data() + filled, asked);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("read", "", name, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    // Less than was asked for, and as much as the file was measured to hold: its end, with no
    // second read to find it.
    if (static_cast<std::size_t>(got) < asked && filled == size) break;
  }
  std::memset(small_.data() + filled, 0, kBehind);
  small_view_ = {small_.data(), filled};
  small_page_ = true;
}

void LineBuffer::LoadDescriptor(int fd, std::string_view name, ReadObserver* observer) {
  Clear();
  page_ = PageBytes::ReadDescriptor(fd, name, observer);
}

void LineBuffer::Clear() {
  page_ = PageBytes();
  stamp_ = {};
  small_page_ = false;
  small_view_ = {};
  if (small_.size() > kReusedRead) std::vector<char>().swap(small_);
}

}  // namespace tarvik
