#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvik {

// Careful mode: the default rules (CleanLine, JoinLine) with what they would break kept.
//   - A line that holds any content of a <pre>, <xmp>, <listing>, <plaintext> or
//     <textarea> is kept byte for byte, empty or not.
//   - A line in a <script> or <style> loses no comment: it is trimmed, its tabs become
//     blanks, and it is dropped when nothing is left.
//   - A line break inside any of those elements joins the lines with a line break (LF)
//     instead of a blank.
//   - Elsewhere a run of tabs between two non-blank bytes becomes one blank, and comments
//     that are server-side includes (<!--#...-->) or conditional comments (<!--[if ...)
//     stay; the rest of the line is cleaned by CleanLine.
// The text begins with the marker "<!--QOR-->", as the default rules' does.
//   CarefulJoiner j;  j.Add("<p>a\tb</p>");  j.Add("<pre>x");  j.Add("  y</pre>");
//   j.Text() == "<!--QOR--><p>a b</p> <pre>x\n  y</pre>"
class CarefulJoiner {
 public:
  CarefulJoiner();
  ~CarefulJoiner();
  CarefulJoiner(const CarefulJoiner&) = delete;
  CarefulJoiner& operator=(const CarefulJoiner&) = delete;

  // Joins the page's next line, given as it stands in the page, without its line break.
  // Lines must come in order from the first, so a run can report progress between them.
  void Add(std::string_view raw_line);

  // The text of the lines added so far; "" while none left anything.
  std::string_view Text() const { return text_; }

 private:
  struct Scan;
  std::unique_ptr<Scan> scan_;
  std::string text_;
  bool break_inside_ = false;  // the last line break lay inside one of the elements
};

// The whole page compressed in careful mode: its lines split as the line buffer splits
// them and joined by a CarefulJoiner.
std::string CompressCarefully(std::string_view page);

}  // namespace tarvik
