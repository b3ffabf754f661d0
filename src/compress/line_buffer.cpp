#include "line_buffer.h"

#include <algorithm>
#include <cstring>

#include "file_io.h"
#include "large_memory.h"
#include "line_compressor.h"

namespace tarvik {

namespace {

const char* Find(const char* from, const char* end, char c) {
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

}  // namespace

void LineBuffer::Load(std::string_view page) {
  block_.reserve(kRoom + page.size());
  PreferHugePages(block_.data(), block_.capacity());
  block_.assign(kRoom, ' ');
  block_ += page;
  Split();
}

void LineBuffer::LoadFile(const std::string& path) {
  block_ = ReadFile(path, kRoom);
  Split();
}

void LineBuffer::LoadDescriptor(int fd, std::string_view name) {
  block_ = ReadDescriptor(fd, name, kRoom);
  Split();
}

void LineBuffer::Split() {
  const bool has_mark = std::string_view(block_).substr(kRoom).starts_with(kUtf8Mark);
  text_start_ = kRoom + (has_mark ? kUtf8Mark.size() : 0);
  compressed_start_ = compressed_end_ = next_line_ = text_start_;

  // Every LF ends a line, and so does every CR not followed by one; a page that does not end
  // in a break has one line more.
  const char* const base = block_.data();
  const char* const end = base + block_.size();
  const char* const text = base + text_start_;
  std::size_t breaks = 0;
  for (const char* p = text; (p = Find(p, end, '\n')) != nullptr; ++p) ++breaks;
  for (const char* p = text; (p = Find(p, end, '\r')) != nullptr; ++p) {
    if (p + 1 == end || p[1] != '\n') ++breaks;
  }
  const bool open_end = end > text && end[-1] != '\n' && end[-1] != '\r';
  count_ = breaks + (open_end ? 1 : 0);
}

std::pair<std::size_t, std::size_t> LineBuffer::LineEnd(std::size_t from) const {
  const char* const base = block_.data();
  const char* const end = base + block_.size();
  const char* const start = base + from;
  const char* lf = Find(start, end, '\n');
  const char* stop = lf != nullptr ? lf : end;
  const char* cr = Find(start, stop, '\r');
  if (cr != nullptr) {
    const std::size_t at = static_cast<std::size_t>(cr - base);
    return {at, at + (cr + 1 == lf ? 2 : 1)};
  }
  const std::size_t at = static_cast<std::size_t>(stop - base);
  return {at, lf != nullptr ? at + 1 : at};
}

std::string_view LineBuffer::Line(std::size_t i) const {
  std::size_t start = text_start_;
  for (std::size_t line = 0; line < i; ++line) start = LineEnd(start).second;
  return {block_.data() + start, LineEnd(start).first - start};
}

void LineBuffer::Clear() {
  std::string().swap(block_);
  text_start_ = compressed_start_ = compressed_end_ = next_line_ = count_ = 0;
}

std::string_view LineBuffer::Bytes() const {
  return block_.size() < kRoom ? std::string_view() : std::string_view(block_).substr(kRoom);
}

bool LineBuffer::Contains(std::string_view literal) const {
  if (literal.empty()) return true;
  // Pages are full of most of the literals' bytes ('<', '-', 's', 't'), so the search runs on
  // the first byte that is rare in a page and checks the literal around each hit.
  constexpr std::string_view kCommon = "<>/=\"' -!abcdefghijklmnopqrstuvwxyz";
  const std::size_t anchor = std::min(literal.find_first_not_of(kCommon), literal.size() - 1);
  const char* const text = block_.data() + text_start_;
  const char* const end = block_.data() + block_.size();
  for (const char* from = text + anchor; from < end;) {
    const char* hit = Find(from, end, literal[anchor]);
    if (hit == nullptr) return false;
    const char* start = hit - anchor;
    if (static_cast<std::size_t>(end - start) >= literal.size() &&
        std::string_view(start, literal.size()) == literal) {
      return true;
    }
    from = hit + 1;
  }
  return false;
}

void LineBuffer::CleanAndJoinNext() {
  const auto [line_end, next] = LineEnd(next_line_);
  const std::string_view cleaned =
      CleanLineInPlace(block_.data() + next_line_, line_end - next_line_);
  next_line_ = next;
  if (cleaned.empty()) return;
  // Every line joined so far took at most its own bytes and one byte of its break, so the
  // text written so far ends before this line begins and the copy runs forwards; the
  // marker fits in the room kept in front of the page.
  char* const block = block_.data();
  if (compressed_start_ == compressed_end_) {
    const std::string_view prefix = JoinPrefix(true);
    compressed_start_ -= prefix.size();
    prefix.copy(block + compressed_start_, prefix.size());
  } else {
    const std::string_view prefix = JoinPrefix(false);
    prefix.copy(block + compressed_end_, prefix.size());
    compressed_end_ += prefix.size();
  }
  std::memmove(block + compressed_end_, cleaned.data(), cleaned.size());
  compressed_end_ += cleaned.size();
}

}  // namespace tarvik
