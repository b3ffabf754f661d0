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
  lines_.clear();
  const bool has_mark = std::string_view(block_).substr(kRoom).starts_with(kUtf8Mark);
  text_start_ = kRoom + (has_mark ? kUtf8Mark.size() : 0);
  compressed_start_ = compressed_end_ = text_start_;

  const char* const base = block_.data();
  const char* const end = base + block_.size();
  auto add_line = [&](const char* from, const char* to) {
    lines_.push_back({static_cast<std::size_t>(from - base), static_cast<std::size_t>(to - from)});
  };
  // Pages average over 32 bytes a line; room that is never filled costs no memory, while
  // growing the list would hold two copies of it for a moment.
  lines_.reserve(block_.size() / 32 + 1);
  PreferHugePages(lines_.data(), lines_.capacity() * sizeof(Span));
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
  std::string().swap(block_);
  std::vector<Span>().swap(lines_);
  text_start_ = compressed_start_ = compressed_end_ = 0;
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

void LineBuffer::CleanAndJoin(std::size_t i) {
  Span& line = lines_[i];
  const std::string_view cleaned = CleanLineInPlace(block_.data() + line.start, line.length);
  if (cleaned.empty()) {
    line = {compressed_end_, 0};
    return;
  }
  // Every line joined so far took at most its own bytes and one byte of its break, so the
  // text written so far ends before this line begins and the copy runs forwards.
  char* const block = block_.data();
  if (compressed_start_ == compressed_end_) {
    compressed_start_ = compressed_end_ - kMarker.size();
    kMarker.copy(block + compressed_start_, kMarker.size());
  } else {
    block[compressed_end_++] = ' ';
  }
  std::memmove(block + compressed_end_, cleaned.data(), cleaned.size());
  line = {compressed_end_, cleaned.size()};
  compressed_end_ += cleaned.size();
}

}  // namespace tarvik
