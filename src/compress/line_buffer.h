#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

  std::size_t Count() const { return count_; }

  // Line i of the page as loaded, without its break, found by walking the page from its
  // start; meant for small pages and tests. The view lasts until the buffer is changed.
  std::string_view Line(std::size_t i) const;

  // Cleans the next line (see CleanLine) and joins it onto the compressed text (see
  // JoinLine), which the buffer builds in its own bytes over the lines joined before. Lines
  // are joined in order from 0 and no list of them is kept, so a page of tiny lines costs no
  // more memory than its bytes.
  void CleanAndJoinNext();

  // The compressed text of the lines joined so far.
  std::string_view Compressed() const {
    return {block_.data() + compressed_start_, compressed_end_ - compressed_start_};
  }

 private:
  void Split();
  // The end of the line that starts at `from`, and where the next one starts.
  std::pair<std::size_t, std::size_t> LineEnd(std::size_t from) const;

  // Room in front of the page for the marker, so the compressed text fits in the block.
  static constexpr std::size_t kRoom = 10;
  std::string block_;
  std::size_t text_start_ = kRoom;
  std::size_t compressed_start_ = 0;
  std::size_t compressed_end_ = 0;
  std::size_t count_ = 0;
  std::size_t next_line_ = 0;  // where the next line to join starts
};

}  // namespace tarvik
