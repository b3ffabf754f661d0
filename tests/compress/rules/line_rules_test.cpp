/*
 * Checks how text splits into lines and how comments pair up, on small tables worked by hand. The
 * last test needs no table: it gives random pages to CleanLine and CleanAndJoinLines and expects
 * what PlainCleanLine and PlainCompress give. It does so at each vector level, which
 * UseVectorLevel sets for the calls that follow, and ends on kAvx2.
 */
#include "line_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "line_compressor.h"
#include "testing.h"
#include "vector_levels.h"

namespace tarvik {
namespace {

TEST(LineRulesTest, EndLinesAtCrLfLfAndCr) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"one break", "\n", {""}},
      {"no break at the end", "a\nb", {"a", "b"}},
      {"CR LF is one break", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR", "a\rb\r", {"a", "b"}},
      {"LF CR is two", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"breaks only", "\r\n\n\r", {"", "", ""}},
  };
  // ForEachLine and CountLines must agree: a break closes a line and opens none, so "a\r\nb\r\n"
  // has two lines, not three.
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    ForEachLine(c.text, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(CountLines(c.text), c.lines.size()) << c.name;
  }
}

// In this text the CR LF stands at 2 and 3, the lone CR at 6 and the last LF at 9, with 12 bytes
// in all. FindLastLineEnd looks before its upper bound: bound 9 leaves out the LF there and gives
// 6.
TEST(LineRulesTest, FindTheEndsEitherWay) {
  const std::string text = "ab\r\ncd\ref\ngh";
  EXPECT_EQ(FindLineEnd(text, 0), 2u);
  EXPECT_EQ(FindLineEnd(text, 3), 3u);
  EXPECT_EQ(FindLineEnd(text, 4), 6u);
  EXPECT_EQ(FindLineEnd(text, 10), text.size());
  EXPECT_EQ(NextLine(text, 2), 4u);
  EXPECT_EQ(NextLine(text, 6), 7u);
  EXPECT_EQ(NextLine(text, text.size()), text.size());
  EXPECT_EQ(FindLastLineEnd(text, 0, text.size()), 9u);
  EXPECT_EQ(FindLastLineEnd(text, 0, 9), 6u);
  EXPECT_EQ(FindLastLineEnd(text, 0, 3), 2u) << "a CR before its LF";
  EXPECT_EQ(FindLastLineEnd(text, 4, 6), 6u) << "none: the end given";
  EXPECT_EQ(CountLineEnds(text, 0, 3), 0u) << "the CR of a CR LF is not an end";
  EXPECT_EQ(CountLineEnds(text, 0, text.size()), 3u);
}

// A span holds the first byte and the one past the last: in "a<!-->b" the comment takes bytes 1 to
// 5, hence {1, 6}.
TEST(LineRulesTest, PairCommentsAsCleanLineDoes) {
  EXPECT_EQ(NextComment("a<!-->b", 0), (CommentSpan{1, 6}));
  EXPECT_EQ(NextComment("<!--->", 0), (CommentSpan{0, 6}));
  EXPECT_EQ(NextComment("x<!--a-->y<!--b-->", 2), (CommentSpan{10, 18}));
  EXPECT_EQ(NextComment("<!-- open", 0), std::nullopt);
  EXPECT_EQ(NextComment("--> <!--", 0), std::nullopt);
  const struct {
    const char* name;
    std::string line;
    std::string removed;
  } cases[] = {
      {"two comments", "a<!--x-->b<!--y-->c", "abc"},
      {"a removal forms the next open", "<!<!--x-->--y-->z", "z"},
      {"each removal lets the one before open", "<<<!--a-->!--b-->!--c-->d", "d"},
      {"a close before any open stays", "x --> y <!-- z --> w", "x --> y  w"},
      {"an open that never closes stays", "a<!--b", "a<!--b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveComments(c.line), c.removed) << c.name;
}

// The vector kernels find comments in loops of their own; they must give what the plain
// rules give on every kind of instructions.
TEST(LineRulesTest, KernelsCleanAsThePlainRules) {
  // The fixed seed gives the same pages on each run, so a failing one comes back.
  std::mt19937 random(11);
  for (VectorLevel level : testing::Levels()) {
    UseVectorLevel(level);
    for (int round = 0; round < 4000; ++round) {
      std::string page;
      const int length = static_cast<int>(random() % 160);
      for (int i = 0; i < length; ++i) page += "<!->\t \r\nab"[random() % 10];
      std::string line = page;
      // CleanLine takes a single line, so breaks are dropped here; the joining check below keeps
      // them.
      std::erase_if(line, IsLineBreak);
      ASSERT_EQ(CleanLine(line), PlainCleanLine(line)) << line;
      std::string out(JoinedRoom(page.size()), '\0');
      out.resize(CleanAndJoinLines(page, out.data(), false));
      ASSERT_EQ(out, PlainCompress(page)) << page;
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

}  // namespace
}  // namespace tarvik
