/*
 * Checks how LineBuffer cuts a page into lines, keeps a leading UTF-8 mark apart from them and
 * still gives back the bytes as loaded. The tests load a string and read it through Count and
 * Line, or hand the buffer to CompressLines to see what cleaning makes of the same lines.
 */
#include "line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_compressor.h"

namespace tarvik {
namespace {

std::vector<std::string> LinesOf(const LineBuffer& buffer) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < buffer.Count(); ++i) lines.emplace_back(buffer.Line(i));
  return lines;
}

TEST(LineBufferTest, SplitsAtEveryKindOfLineBreak) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A CR directly before an LF forms one break with it, and any other CR is a break by itself. So
  // in "a\r\r\nb" the first CR ends "a" and the CR LF ends an empty line.
  const std::vector<Case> cases = {
      {"empty file has no line", "", {}},
      {"one line break is one empty line", "\n", {""}},
      {"lone CR is one empty line", "\r", {""}},
      {"final break opens no line", "a\nb\n", {"a", "b"}},
      {"last line without break", "a\nb", {"a", "b"}},
      {"CR LF is one break", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR ends a line", "a\rb", {"a", "b"}},
      {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"blank lines kept", "\n\n", {"", ""}},
      {"UTF-8 mark belongs to no line", "\xEF\xBB\xBFx\ny", {"x", "y"}},
      {"mark alone leaves no line", "\xEF\xBB\xBF", {}},
      {"NUL bytes are text", std::string("a\0b", 3), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    LineBuffer buffer;
    buffer.Load(c.bytes);
    EXPECT_EQ(LinesOf(buffer), c.lines) << c.name;
    EXPECT_EQ(buffer.Bytes(), c.bytes) << c.name;
  }
}

TEST(LineBufferTest, FindsLiteralsOnOneLineOnly) {
  LineBuffer buffer;
  buffer.Load("<p>startit()</p>\n<!--QOR\r\n-->\n");
  EXPECT_TRUE(buffer.Contains("startit()"));
  // This would match only if the search skipped the CR LF between QOR and the dashes.
  EXPECT_FALSE(buffer.Contains("<!--QOR-->"));
}

TEST(LineBufferTest, HoldsTheMarkApartFromTheLines) {
  LineBuffer buffer;
  buffer.Load("\xEF\xBB\xBF  a\t<!--x-->b  \r\n\n\tc");
  EXPECT_EQ(buffer.Mark(), "\xEF\xBB\xBF");
  EXPECT_EQ(buffer.Line(0), "  a\t<!--x-->b  ");
  EXPECT_EQ(buffer.Line(2), "\tc");
  EXPECT_EQ(CompressLines(buffer), "<!--QOR-->ab c");
  buffer.Clear();
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(buffer.Mark(), "");
}

TEST(LineBufferTest, CountsLinesWithoutKeepingAListOfThem) {
  // A page of breaks alone once cost 16 bytes a line for the list of lines.
  LineBuffer buffer;
  buffer.Load(std::string(1'000'000, '\n') + "x\r\r\ny");
  // A million empty lines, then x, an empty line ended by CR LF, and y without a break.
  EXPECT_EQ(buffer.Count(), 1'000'003u);
  EXPECT_EQ(CompressLines(buffer), "<!--QOR-->x y");
}

}  // namespace
}  // namespace tarvik
