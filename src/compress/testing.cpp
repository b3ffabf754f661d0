/*
 * Copies a page into a line buffer, looks things up in it, and compresses it by the engine or by
 * plain line rules. The engine hands out its text in pieces, which the wrappers append to one
 * string.
 */
#include "testing.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "line_compressor.h"
#include "line_rules.h"

namespace tarvik {

void Load(LineBuffer& lines, std::string_view page) {
  lines.Clear();
  lines.page_ = PageBytes::Copy(page);
}

bool Contains(const LineBuffer& lines, std::string_view literal) {
  // On an empty page the search would return text.end() for an empty literal too, which reads as
  // not found.
  if (literal.empty()) return true;
  const std::string_view text = lines.Text();
  return std::search(text.begin(), text.end(),
                     std::boyer_moore_horspool_searcher(literal.begin(), literal.end())) !=
         text.end();
}

std::string_view Line(const LineBuffer& lines, std::size_t i) {
  std::string_view found;
  std::size_t at = 0;
  ForEachLine(lines.Text(), [&](std::string_view line) {
    // The walk goes on after the match; an i past the last line leaves the view empty, just like
    // an empty line.
    if (at++ == i) found = line;
  });
  return found;
}

std::string CompressLines(const LineBuffer& lines) {
  std::string text;
  // The text is never longer than the page and the marker: room for it once.
  text.reserve(lines.Text().size() + kMarker.size());
  CompressText(lines.Text(), 1, [&](std::string_view bytes) { text += bytes; });
  return text;
}

std::string CompressCarefully(std::string_view page, const LinkedSheets& linked) {
  LineBuffer lines;
  Load(lines, page);
  std::string text;
  CompressCarefully(
      lines.Text(), [&](std::string_view bytes) { text += bytes; }, nullptr, linked);
  return text;
}

std::string PlainCleanLine(std::string_view line) {
  std::string text = RemoveComments(line);
  std::erase(text, '\t');
  // Without the cast, UTF-8 bytes above 127 would be negative where char is signed, and be
  // trimmed.
  const auto trimmed = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  const auto begin = std::find_if_not(text.begin(), text.end(), trimmed);
  // Stopping at begin makes a blank line give an empty range, not a reversed one.
  const auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), trimmed);
  return std::string(begin, end.base());
}

std::string PlainCompress(std::string_view text) {
  std::string joined;
  ForEachLine(text, [&](std::string_view line) { JoinLine(joined, PlainCleanLine(line)); });
  return joined;
}

}  // namespace tarvik
