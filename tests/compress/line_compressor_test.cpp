/*
 * Checks the two stages of compressing a page: CleanLine strips one line of comments, tabs and
 * outer blanks, and CompressLines joins what is left of the lines with single blanks behind a
 * marker. The first table feeds lines straight to CleanLine; the page tests load a LineBuffer
 * first, so line splitting takes part in their results. The last test follows the output as it
 * grows, through a callback.
 */
#include "line_compressor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_buffer.h"

namespace tarvik {
namespace {

// Serves both tables: for CompressLines, line holds a whole page and cleaned the whole output.
struct CleanCase {
  const char* name;
  std::string line;
  std::string cleaned;
};

TEST(CleanLineTest, FollowsTheRulesInOrder) {
  // Text is searched again after a cut: removing the inner comment from "<<!--a-->!--b-->c" leaves
  // "<!--b-->c", a new comment that goes too. The close may share its dashes with the open, so
  // "<!-->" is a complete comment.
  const std::vector<CleanCase> cases = {
      {"plain text stays", "<p>Hello</p>", "<p>Hello</p>"},
      {"lone comment with blanks and tabs", " \t<!-- note -->\t  ", ""},
      {"two comments, text between keeps its blanks", "a<!--1--> b  c <!--2-->d", "a b  c d"},
      {"comment halves close up", "ab<!-- x -->cd", "abcd"},
      {"open without close stays whole", "  a <!-- open b  ", "a <!-- open b"},
      {"close without open stays", "c --> d", "c --> d"},
      {"lone close before a comment", "x --> y <!-- z --> w", "x --> y  w"},
      {"shortest comment", "a<!-->b", "ab"},
      {"comment of one dash", "a<!--->b", "ab"},
      {"empty comment", "a<!---->b", "ab"},
      {"blank after <! opens nothing", "<! -- x -->", "<! -- x -->"},
      {"close must begin after the <", "<!--", "<!--"},
      {"case of the literals matters", "<!--x--&gt; y", "<!--x--&gt; y"},
      {"open formed across a cut", "<<!--a-->!--b-->c", "c"},
      {"open formed across a cut, two kept", "<!<!--a-->--b-->c", "c"},
      {"open formed across a cut, three kept", "<!-<!--a-->-b-->c", "c"},
      {"nested open: first close ends it", "<!-- a <!-- b --> c -->", "c -->"},
      {"doctype stays", "<!DOCTYPE html>", "<!DOCTYPE html>"},
      {"tab between words joins them", "one\ttwo", "onetwo"},
      {"run of tabs vanishes", "a\t\t\tb", "ab"},
      {"tabs spread over a long line", "a\tbcdefghijklmnop\tqrstuvw\t\txyz0123456789\t!",
       "abcdefghijklmnopqrstuvwxyz0123456789!"},
      {"inner blanks are not collapsed", "  a   b  ", "a   b"},
      {"control bytes trimmed at both ends", "\x01\x1f a \r\v\f", "a"},
      {"controls inside stay", "a\x01 b", "a\x01 b"},
      {"only blanks and controls", " \x02\t \x1f", ""},
      {"DEL is not trimmed",
       "\x7f"
       "a\x7f",
       "\x7f"
       "a\x7f"},
      {"UTF-8 letters at the ends are not trimmed", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"byte 0xA0 is not trimmed", "\xa0x\xa0", "\xa0x\xa0"},
      {"NUL is trimmed", std::string("\0a\0", 3), "a"},
      {"empty line", "", ""},
      {"tab inside a comment goes with it", "a<!--\t-->\tb", "ab"},
      {"comment removal comes before trimming", "<!--x--> a <!--y-->", "a"},
  };
  // Trimming takes bytes from 0 up to the blank, compared as unsigned: as signed chars, 0xA0 and
  // the bytes of UTF-8 letters would be negative and be lost as well.
  for (const CleanCase& c : cases) {
    EXPECT_EQ(CleanLine(c.line), c.cleaned) << c.name;
  }
}

std::string Compress(const std::string& page) {
  LineBuffer lines;
  lines.Load(page);
  // Copied into its own string, as the buffer ends with this function.
  return std::string(CompressLines(lines));
}

TEST(CompressLinesTest, JoinsCleanedLinesBehindTheMarker) {
  // A line that cleans to nothing adds neither text nor a blank, and the marker comes only with
  // the first line that leaves text, so a page of blanks gives an empty result. Lines are cleaned
  // one by one, which is why a comment spanning two of them stays.
  const std::vector<CleanCase> pages = {
      {"three lines, one empty", "A\n\t\nB C\n", "<!--QOR-->A B C"},
      {"single clean line", "<html>", "<!--QOR--><html>"},
      {"empty first line still gets the marker", "\n<!-- c -->\n  x  \ny", "<!--QOR-->x y"},
      {"blank lines only", " \n\t\n\r\n", ""},
      {"single line break", "\n", ""},
      {"comment spanning lines stays, lines trimmed", "a <!-- b\n  c --> d\n",
       "<!--QOR-->a <!-- b c --> d"},
      {"CR, LF and CR LF all end lines", "a\rb\nc\r\nd", "<!--QOR-->a b c d"},
      {"short page grows by the marker", "a", "<!--QOR-->a"},
  };
  for (const CleanCase& c : pages) {
    EXPECT_EQ(Compress(c.line), c.cleaned) << c.name;
  }
}

TEST(CompressLinesTest, JoinsTheCleanedLines) {
  LineBuffer lines;
  lines.Load("  a  \n<!--x-->\n\tb\n");
  // The middle line counts here although its comment leaves nothing to join.
  ASSERT_EQ(lines.Count(), 3u);
  EXPECT_EQ(CompressLines(lines), "<!--QOR-->a b");
}

TEST(CompressLinesTest, ReportsBeforeEachLineAndOnceAfterTheLast) {
  LineBuffer lines;
  lines.Load("a\n\nb\n");
  std::vector<std::pair<std::size_t, std::string>> seen;
  CompressLines(lines, [&](std::size_t i, std::string_view text) { seen.emplace_back(i, text); });
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {0, ""}, {1, "<!--QOR-->a"}, {2, "<!--QOR-->a"}, {3, "<!--QOR-->a b"}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tarvik
