#include "line_buffer.h"

#include <cstring>

#include "line_compressor.h"

namespace tarvik {

namespace {

const char* Find(const char* from, const char* end, char c) {
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

}  // namespace

void LineBuffer::Load(std::string bytes) {
  bytes_ = std::move(bytes);
  lines_.clear();
  text_start_ = std::string_view(bytes_).starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;

  const char* const base = bytes_.data();
  const char* const end = base + bytes_.size();
  auto add_line = [&](const char* from, const char* to) {
    lines_.push_back({static_cast<std::size_t>(from - base), static_cast<std::size_t>(to - from)});
  };
  // Pages average well over 40 bytes a line; room that is never filled costs no memory.
  lines_.reserve(bytes_.size() / 40 + 1);
  const char* p = base + text_start_;
  // Most pages hold no CR at all, and then one search settles it for the whole page.
  const char* cr = Find(p, end, '\r');
  while (p < end) {
    const char* lf = Find(p, end, '\n');
    const char* stop = lf != nullptr ? lf : end;
    bool cr_lf = false;
    while (cr != nullptr && cr < stop) {
      add_line(p, cr);
      p = cr + 1;
      cr = Find(p, end, '\r');
      if (p == lf) {
        cr_lf = true;
        break;
      }
    }
    if (cr_lf) {
      p = lf + 1;
      continue;
    }
    if (p == end) break;  // a CR ended the page
    add_line(p, stop);
    p = stop + 1;
  }
}

void LineBuffer::Clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  lines_.clear();
  lines_.shrink_to_fit();
  text_start_ = 0;
}

bool LineBuffer::Contains(std::string_view literal) const {
  return std::string_view(bytes_).substr(text_start_).find(literal) != std::string_view::npos;
}

std::string_view LineBuffer::Clean(std::size_t i) {
  Span& line = lines_[i];
  const std::string_view cleaned = CleanLineInPlace(bytes_.data() + line.start, line.length);
  line.start = static_cast<std::size_t>(cleaned.data() - bytes_.data());
  line.length = cleaned.size();
  return cleaned;
}

}  // namespace tarvik
