#pragma once

// The two rules every reading of a page's lines follows, each written once: where a line
// ends (CR LF, a lone LF, a lone CR), and which bytes of a line make one comment. The vector
// kernels of line_cleaner.inc follow them in loops of their own; the tests and the fuzz
// target hold those kernels to the functions here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// The literals are compared byte for byte and case-sensitively.
inline constexpr std::string_view kCommentOpen = "<!--";
inline constexpr std::string_view kCommentClose = "-->";

// Whether `c` ends a line: an LF, or a CR, alone or before an LF.
constexpr bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Where the line after the one that ends at `end` begins: past its break, two bytes for a CR
// LF and one otherwise, or `end` itself at the text's end.
//   NextLine("a\r\nb", 1) == 3    NextLine("a\rb", 1) == 2    NextLine("a", 1) == 1
constexpr std::size_t NextLine(std::string_view text, std::size_t end) {
  if (end >= text.size()) return end;
  return end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
}

// The first CR or LF in text[from, size()), or text.size().
std::size_t FindLineEnd(std::string_view text, std::size_t from);

// The last CR or LF in text[from, to), or `to` when there is none.
std::size_t FindLastLineEnd(std::string_view text, std::size_t from, std::size_t to);

// FindLineEnd for lines taken in order: each kind of break is searched for again only once
// the lines have passed the last one found, so a page with one kind of break or none is
// searched once, however short its lines.
class LineEnds {
 public:
  explicit LineEnds(std::string_view text) : text_(text) {}
  // The first CR or LF at or after `from`, or the text's size; `from` never goes back.
  std::size_t After(std::size_t from);

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::size_t Find(std::size_t from, char c) const;
  std::string_view text_;
  std::size_t lf_ = kUnknown;
  std::size_t cr_ = kUnknown;
};

// Calls `line(text)` for each line of `text` in order, without its break. A break at the very
// end opens no further line: "" has no line, "\n" one empty line, "a\r\nb" two.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& line) {
  LineEnds ends(text);
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t end = ends.After(p);
    line(text.substr(p, end - p));
    p = NextLine(text, end);
  }
}

// The number of lines ForEachLine finds, counted without finding each.
std::size_t CountLines(std::string_view text);

// The number of line ends in text[from, to): every LF, and every CR that no LF follows in
// the whole text.
std::size_t CountLineEnds(std::string_view text, std::size_t from, std::size_t to);

// One comment of a line: from its "<!--" to one past the '>' of its "-->".
struct CommentSpan {
  std::size_t open;
  std::size_t end;
  bool operator==(const CommentSpan&) const = default;
};

// The first comment of `line` that opens at or after `from`: the first "<!--", then the first
// "-->" that begins after its '<', so that its own dashes may begin it ("<!-->" and "<!--->"
// are whole comments). Nothing when either is missing.
//   NextComment("a<!-->b", 0) == CommentSpan{1, 6}
std::optional<CommentSpan> NextComment(std::string_view line, std::size_t from);

// `line` without its comments, taken from the left; the bytes on both sides of a removed
// comment may form the next one's "<!--". The plain form of what CleanLine does first.
//   RemoveComments("<!<!--x-->--y-->z") == "z"
std::string RemoveComments(std::string_view line);

}  // namespace tarvik
