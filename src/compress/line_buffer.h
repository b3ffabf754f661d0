#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// A page held as one block of bytes with the place of each line in it, so that a large page
// loads in one read and is compressed where it lies, with no second copy. This is the
// run's `memo1`.
class LineBuffer {
 public:
  // Replaces the content by `page`, split into lines: CR LF, a lone LF and a lone CR each
  // end a line, and a break at the very end opens no further line ("" has no line, "\n" one
  // empty line). A UTF-8 byte-order mark at the start belongs to no line.
  void Load(std::string_view page);
  // Load, reading the page from a file or an open descriptor straight into the buffer.
  // Throws FileError.
  void LoadFile(const std::string& path);
  void LoadDescriptor(int fd, std::string_view name);

  // Empties the buffer and gives its memory back.
  void Clear();

  // The page's bytes as loaded, until the first line is joined.
  std::string_view Bytes() const;

  // The UTF-8 byte-order mark that opened the page, or "".
  std::string_view Mark() const { return text_start_ > kRoom ? kUtf8Mark : std::string_view(); }

  // Whether `literal` (which holds no line break) stands on one of the lines.
  bool Contains(std::string_view literal) const;

  std::size_t Count() const { return lines_.size(); }

  // Line i, without its break. The view lasts until the buffer is changed.
  std::string_view Line(std::size_t i) const {
    return {block_.data() + lines_[i].start, lines_[i].length};
  }

  // Cleans line i (see CleanLine) and joins it onto the compressed text (see JoinLine),
  // which the buffer builds in its own bytes over the lines joined before. Lines must be
  // joined in order from 0; line i then holds its cleaned text.
  void CleanAndJoin(std::size_t i);

  // The compressed text of the lines joined so far.
  std::string_view Compressed() const {
    return {block_.data() + compressed_start_, compressed_end_ - compressed_start_};
  }

 private:
  void Split();

  struct Span {
    std::size_t start;
    std::size_t length;
  };
  // Room in front of the page for the marker, so the compressed text fits in the block.
  static constexpr std::size_t kRoom = 10;
  std::string block_;
  std::size_t text_start_ = kRoom;
  std::size_t compressed_start_ = 0;
  std::size_t compressed_end_ = 0;
  std::vector<Span> lines_;
};

}  // namespace tarvik
