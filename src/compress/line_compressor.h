#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

class LineBuffer;

// The literals are compared byte for byte and case-sensitively.
inline constexpr std::string_view kCommentOpen = "<!--";
inline constexpr std::string_view kCommentClose = "-->";
// Opens every non-empty compressed text; a page holding it counts as compressed already.
inline constexpr std::string_view kMarker = "<!--QOR-->";

// Cleans one line (given without its line break): removes every comment that opens and
// closes on it, from the left, then every tab, then the bytes of code 32 and below at both
// ends. Bytes of code 128 and above are never trimmed; blanks inside the line stay.
//   CleanLine("x --> y <!-- z --> w") == "x --> y  w"
//   CleanLine("\t<b>a</b>\t<!---->  ") == "<b>a</b>"
std::string CleanLine(std::string_view line);

// CleanLine on a line held in `line[0, length)`, in place: returns the cleaned line, which
// lies within those same bytes.
std::string_view CleanLineInPlace(char* line, std::size_t length);

// Joins one cleaned line onto the compressed text `text`. An empty line adds nothing; the
// first non-empty one adds the marker and the line, whatever its place in the page, so
// that every compressed page can be recognised; every later one adds a blank and the line.
//   text = "";  JoinLine(text, "a");  JoinLine(text, "");  JoinLine(text, "b c");
//   text == "<!--QOR-->a b c"
void JoinLine(std::string& text, std::string_view cleaned);

// The room CleanAndJoinLines may need in `out` for `size` bytes of lines.
constexpr std::size_t JoinedRoom(std::size_t size) { return size + kMarker.size() + 128; }

// CleanLine and JoinLine on every line of `lines`, whole lines that each end in CR LF, LF or
// CR, the last perhaps in nothing. Writes the joined text to `out`, which must have
// JoinedRoom(lines.size()) bytes, and returns its length. `joined` says whether a line was
// joined before, so that the first non-empty line here follows a blank instead of the
// marker. A page cut anywhere after a line break byte and passed on piece by piece, in
// order, gives the text CompressLines gives for the whole page (a break cut between its CR
// and LF ends one empty line, which adds nothing), once any UTF-8 mark is taken off.
//   CleanAndJoinLines("\ta\r\n<!--x-->\nb c", out, false) writes "<!--QOR-->a b c"
std::size_t CleanAndJoinLines(std::string_view lines, char* out, bool joined);

// Cleans every line of `lines`, stores each cleaned line back at its index and returns the
// joined, compressed text, which lives in the buffer until it is changed. A page whose
// lines all clean to nothing gives "".
std::string_view CompressLines(LineBuffer& lines);

// CompressLines that calls `before_line(i, text_so_far)` before line i is cleaned and once
// more after the last line, with i equal to the number of lines, so a caller can show
// progress.
template <typename BeforeLine>
std::string_view CompressLines(LineBuffer& lines, BeforeLine&& before_line);

}  // namespace tarvik

#include "line_buffer.h"

template <typename BeforeLine>
std::string_view tarvik::CompressLines(LineBuffer& lines, BeforeLine&& before_line) {
  const std::size_t count = lines.Count();
  for (std::size_t i = 0; i < count; ++i) {
    before_line(i, lines.Compressed());
    lines.CleanAndJoin(i);
  }
  before_line(count, lines.Compressed());
  return lines.Compressed();
}
