#include "line_buffer.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tarvik {

namespace {

const char* Find(const char* from, const char* end, char c) {
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

// The end of the line that starts at `from`, and where the next one starts.
std::pair<std::size_t, std::size_t> LineEnd(std::string_view text, std::size_t from) {
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* lf = Find(base + from, end, '\n');
  const char* stop = lf != nullptr ? lf : end;
  if (const char* cr = Find(base + from, stop, '\r')) {
    const std::size_t at = static_cast<std::size_t>(cr - base);
    return {at, at + (cr + 1 == lf ? 2 : 1)};
  }
  const std::size_t at = static_cast<std::size_t>(stop - base);
  return {at, lf != nullptr ? at + 1 : at};
}

}  // namespace

void LineBuffer::Load(std::string_view page) {
  page_ = PageBytes::Copy(page);
  counted_ = false;
}

void LineBuffer::LoadFile(const std::string& path) {
  page_ = PageBytes::MapFile(path);
  counted_ = false;
}

void LineBuffer::LoadDescriptor(int fd, std::string_view name) {
  page_ = PageBytes::ReadDescriptor(fd, name);
  counted_ = false;
}

void LineBuffer::Clear() {
  page_ = PageBytes();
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
  const std::string_view text = Text();
  std::size_t start = 0;
  for (std::size_t line = 0; line < i; ++line) start = LineEnd(text, start).second;
  return text.substr(start, LineEnd(text, start).first - start);
}

bool LineBuffer::Contains(std::string_view literal) const {
  if (literal.empty()) return true;
  const std::string_view text = Text();
  return std::search(text.begin(), text.end(),
                     std::boyer_moore_horspool_searcher(literal.begin(), literal.end())) !=
         text.end();
}

}  // namespace tarvik
