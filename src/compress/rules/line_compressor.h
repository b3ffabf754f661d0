#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "line_rules.h"

namespace tarvik {

// Opens every non-empty compressed text; a page holding it counts as compressed already.
inline constexpr std::string_view kMarker = "<!--QOR-->";

// Cleans one line (given without its line break): removes every comment that opens and
// closes on it, from the left, as RemoveComments does, then every tab, then the bytes of code 32
// and below at both ends. Bytes of code 128 and above are never trimmed; blanks inside the line
// stay.
//   CleanLine("x --> y <!-- z --> w") == "x --> y  w"
//   CleanLine("\t<b>a</b>\t<!---->  ") == "<b>a</b>"
std::string CleanLine(std::string_view line);

// CleanLine on a line held in `line[0, length)`, in place: returns the cleaned line, which
// lies within those same bytes.
std::string_view CleanLineInPlace(char* line, std::size_t length);

// What joining puts in front of a cleaned, non-empty line: the marker when the compressed
// text is still empty, a blank otherwise. Every way of joining lines goes through it.
constexpr std::string_view JoinPrefix(bool text_empty) { return text_empty ? kMarker : " "; }

// Joins one cleaned line onto the compressed text `text`. An empty line adds nothing; the
// first non-empty one adds the marker and the line, whatever its place in the page, so
// that every compressed page can be recognised; every later one adds a blank and the line.
//   text = "";  JoinLine(text, "a");  JoinLine(text, "");  JoinLine(text, "b c");
//   text == "<!--QOR-->a b c"
void JoinLine(std::string& text, std::string_view cleaned);

// The room CleanAndJoinLines may need in `out` for `size` bytes of lines.
constexpr std::size_t JoinedRoom(std::size_t size) { return size + kMarker.size() + 128; }

// CleanLine and JoinLine on every line of `lines` (see ForEachLine), whole lines, the last
// perhaps ended by nothing. Writes the joined text to `out`, which must have
// JoinedRoom(lines.size()) bytes, and returns its length. `joined` says whether a line was
// joined before, so that the first non-empty line here follows a blank instead of the
// marker. A page cut anywhere after a line break byte and passed on cut by cut, in
// order, gives the text of the whole page (a break cut between its CR
// and LF ends one empty line, which adds nothing), once any UTF-8 mark is taken off.
//   CleanAndJoinLines("\ta\r\n<!--x-->\nb c", out, false) writes "<!--QOR-->a b c"
std::size_t CleanAndJoinLines(std::string_view lines, char* out, bool joined);

// CleanLine on a line too long to copy whole, read where it lies: what it leaves is handed to
// `emit` in chunks of about `chunk` bytes, none of them empty, and their total size returned.
// No byte at or past the line's end is read.
std::uint64_t CleanLongLine(std::string_view line, std::size_t chunk,
                            const std::function<void(std::string_view)>& emit);

}  // namespace tarvik
