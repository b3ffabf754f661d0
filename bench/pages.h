#pragma once

// The generated pages that the benchmarks compress.

#include <cstddef>
#include <string>

namespace tarvik::bench {

constexpr std::size_t kPageSize = 100'000'000;

// A page as people write them: indented with tabs and blanks, tags, text, now and then a
// comment, LF line ends; about 50 bytes a line.
inline std::string MakePage(std::size_t size) {
  static const char* const kLines[] = {
      "\t\t<div class=\"item\">",
      "    <a href=\"/articles/2026/12/index.html\">Read the whole article</a>",
      "\t\t\t<p>Lorem ipsum dolor sit amet, consectetur adipiscing.</p>  ",
      "  <!-- navigation starts here -->",
      "",
      "\t<img src=\"pictures/photo.jpg\" alt=\"A photo\" width=\"320\">",
      "   <li><span>Item</span> <!-- todo --> <em>text</em></li>",
      "\t\t</div>",
  };
  std::string page;
  page.reserve(size + 128);
  for (std::size_t i = 0; page.size() < size; ++i) {
    page += kLines[i % (sizeof kLines / sizeof *kLines)];
    page += '\n';
  }
  page.resize(size);
  return page;
}

// One line of 100 MB: words, tags and comments with no line break.
inline std::string MakeOneLine(std::size_t size) {
  std::string line;
  line.reserve(size + 64);
  while (line.size() < size) line += "<span class=\"w\">word</span> <!-- c --> text\t";
  line.resize(size);
  return line;
}

}  // namespace tarvik::bench
