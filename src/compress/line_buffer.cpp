#include "line_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "file_io.h"

namespace tarvik {

namespace {

const char* Find(const char* from, const char* end, char c) {
  if (from >= end) return nullptr;
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

}  // namespace

void LineBuffer::Load(std::string_view page) {
  Clear();
  page_ = PageBytes::Copy(page);
}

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
  if (small_.size() > kKeptRead) std::vector<char>().swap(small_);
  counted_ = false;
}

std::size_t LineBuffer::Count() const {
  if (counted_) return count_;
  // Every LF ends a line, and so does every CR not followed by one; a page that does not end
  // in a break has one line more.
  const std::string_view text = Text();
  const char* const end = text.data() + text.size();
  std::size_t breaks = 0;
  for (const char* p = text.data(); (p = Find(p, end, '\n')) != nullptr; ++p) ++breaks;
  for (const char* p = text.data(); (p = Find(p, end, '\r')) != nullptr; ++p) {
    if (p + 1 == end || p[1] != '\n') ++breaks;
  }
  const bool open_end = !text.empty() && text.back() != '\n' && text.back() != '\r';
  count_ = breaks + (open_end ? 1 : 0);
  counted_ = true;
  return count_;
}

std::string_view LineBuffer::Line(std::size_t i) const {
  std::string_view found;
  std::size_t at = 0;
  ForEachLine([&](std::string_view line) {
    if (at++ == i) found = line;
  });
  return found;
}

void LineBuffer::ForEachLine(const std::function<void(std::string_view)>& line) const {
  const std::string_view text = Text();
  const char* const end = text.data() + text.size();
  // Each kind of break is searched for again only once the lines have passed the last one
  // found, so a page with one kind of break or none is searched once.
  const char* lf = Find(text.data(), end, '\n');
  const char* cr = Find(text.data(), end, '\r');
  for (const char* p = text.data(); p < end;) {
    if (lf != nullptr && lf < p) lf = Find(p, end, '\n');
    if (cr != nullptr && cr < p) cr = Find(p, end, '\r');
    const char* stop = lf != nullptr ? lf : end;
    const char* next = lf != nullptr ? lf + 1 : end;
    if (cr != nullptr && cr < stop) {
      next = cr + 1 == lf ? lf + 1 : cr + 1;
      stop = cr;
    }
    line(std::string_view(p, static_cast<std::size_t>(stop - p)));
    p = next;
  }
}

bool LineBuffer::Contains(std::string_view literal) const {
  if (literal.empty()) return true;
  const std::string_view text = Text();
  return std::search(text.begin(), text.end(),
                     std::boyer_moore_horspool_searcher(literal.begin(), literal.end())) !=
         text.end();
}

}  // namespace tarvik
