#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// A page held as one block of bytes with the place of each line in it, so that a large page
// loads in one read and its lines are cleaned where they lie. This is the run's `memo1`.
class LineBuffer {
 public:
  // Replaces the content by `bytes`, split into lines: CR LF, a lone LF and a lone CR each
  // end a line, and a break at the very end opens no further line ("" has no line, "\n" one
  // empty line). A UTF-8 byte-order mark at the start belongs to no line.
  void Load(std::string bytes);

  // Empties the buffer: no bytes, no line.
  void Clear();

  // The bytes as loaded, byte-order mark and line breaks included.
  std::string_view Bytes() const { return bytes_; }

  // The UTF-8 byte-order mark that opened the bytes, or "".
  std::string_view Mark() const { return std::string_view(bytes_).substr(0, text_start_); }

  // Whether `literal` (which holds no line break) stands on one of the lines.
  bool Contains(std::string_view literal) const;

  std::size_t Count() const { return lines_.size(); }

  // Line i, without its break. The view lasts until the buffer is changed.
  std::string_view Line(std::size_t i) const {
    return {bytes_.data() + lines_[i].start, lines_[i].length};
  }

  // Cleans line i in place (see CleanLine) and returns the cleaned line.
  std::string_view Clean(std::size_t i);

 private:
  struct Span {
    std::size_t start;
    std::size_t length;
  };
  std::string bytes_;
  std::size_t text_start_ = 0;
  std::vector<Span> lines_;
};

}  // namespace tarvik
