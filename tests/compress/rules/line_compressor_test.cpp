#include "line_compressor.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chunk_compressor.h"
#include "line_buffer.h"
#include "testing.h"
#include "vector_level.h"
#include "vector_levels.h"

namespace tarvik {
namespace {

struct CleanCase {
  const char* name;
  std::string line;
  std::string cleaned;
};

TEST(CleanLineTest, FollowsTheRulesInOrder) {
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
  for (const CleanCase& c : cases) {
    EXPECT_EQ(CleanLine(c.line), c.cleaned) << c.name;
  }
}

using testing::Levels;

// Bytes that trimming keeps and that are part of no literal.
std::string Letters(std::size_t size) {
  std::string letters;
  for (std::size_t i = 0; i < size; ++i) letters += static_cast<char>('a' + i % 26);
  return letters;
}

// The cleaner reads lines in blocks of 8, 16 or 32 bytes and hands short stretches to
// narrower ones: each rule is checked with its bytes at every place around those edges, on
// lines shorter and longer than a block.
TEST(CleanLineTest, SameAtEveryPlaceAroundTheBlockEdges) {
  for (const VectorLevel level : Levels()) {
    UseVectorLevel(level);
    for (std::size_t size = 0; size <= 72; ++size) {
      const std::string letters = Letters(size);
      for (std::size_t at = 0; at <= size; ++at) {
        const std::string before = letters.substr(0, at);
        const std::string after = letters.substr(at);
        const std::string where = " at " + std::to_string(at) + " of " + std::to_string(size) +
                                  ", level " + std::to_string(static_cast<int>(level));
        EXPECT_EQ(CleanLine(before + "<!--\t-->" + after), letters) << "comment" << where;
        EXPECT_EQ(CleanLine(before + "<!-->" + after), letters) << "shortest comment" << where;
        EXPECT_EQ(CleanLine(before + "<!--" + after), before + "<!--" + after)
            << "open without close" << where;
        EXPECT_EQ(CleanLine(before + "\t" + after), letters) << "tab" << where;
        EXPECT_EQ(CleanLine(before + "\t\t" + after + "\t"), letters) << "tabs" << where;
        EXPECT_EQ(CleanLine(std::string(at, ' ') + "x" + std::string(size - at, '\x01')), "x")
            << "blanks around one byte" << where;
        EXPECT_EQ(CleanLine("<" + before + " <!-- c --> " + after + ">"),
                  "<" + before + "  " + after + ">")
            << "comment between blanks" << where;
      }
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

// The bytes after a line are another line's: whatever they hold, they change nothing, and
// under AddressSanitizer a line at the very end of its memory shows that none is read.
TEST(CleanLineTest, ReadsNothingPastTheLine) {
  for (const VectorLevel level : Levels()) {
    UseVectorLevel(level);
    for (std::size_t size = 0; size <= 72; ++size) {
      for (const std::string& line : {Letters(size) + "<!--x-", Letters(size) + " !"}) {
        const std::string cleaned = CleanLine(line);
        std::string bytes = line + "->\t<!-- -->";
        EXPECT_EQ(CleanLineInPlace(bytes.data(), line.size()), cleaned)
            << line << ", level " << static_cast<int>(level);
        const auto exact = std::make_unique<char[]>(line.size());
        line.copy(exact.get(), line.size());
        EXPECT_EQ(CleanLineInPlace(exact.get(), line.size()), cleaned)
            << line << ", level " << static_cast<int>(level);
      }
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

// A line too long to copy is cleaned through a buffer that is handed on whenever it fills:
// comments, the ones that form once another is gone, tabs and blanks fall on its edges at
// every place. Each line lies at the very end of its memory, so that AddressSanitizer shows
// that nothing past it is read.
TEST(CleanLongLineTest, GivesCleanLineWhateverTheBufferSize) {
  const std::string lines[] = {
      "  \t" + Letters(40) + "<!-- a -->\t" + Letters(30) + " <!--b--> \t ",
      "x <!<!<!--1-->--2-->--3--> y" + std::string(40, ' ') + "z",
      "<!-<!-<!--a-->-b-!--a-->-b->!--\021\t<!---->",
      std::string(50, '<') + "<!--x-->!--y-->--z-->" + Letters(20),
      "<!<!-<<!--a-->--b-->!--c-->-d-->" + Letters(3),
      " \t\x01 <!-- only a comment --> \t",
      Letters(30) + "\t<!-- no close " + Letters(30) + "\t",
      "",
  };
  for (const VectorLevel level : Levels()) {
    UseVectorLevel(level);
    for (const std::string& line : lines) {
      const auto exact = std::make_unique<char[]>(line.size());
      line.copy(exact.get(), line.size());
      for (const std::size_t chunk : {1, 2, 3, 5, 8, 17, 64, 4096}) {
        std::string text;
        bool empty_chunk = false;
        const std::uint64_t size =
            CleanLongLine({exact.get(), line.size()}, chunk, [&](std::string_view bytes) {
              text += bytes;
              empty_chunk = empty_chunk || bytes.empty();
            });
        const std::string where = "\"" + line + "\", chunk " + std::to_string(chunk) + ", level " +
                                  std::to_string(static_cast<int>(level));
        EXPECT_EQ(text, CleanLine(line)) << where;
        EXPECT_EQ(size, text.size()) << where;
        EXPECT_FALSE(empty_chunk) << where;
      }
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

std::string Compress(const std::string& page) {
  LineBuffer lines;
  Load(lines, page);
  return std::string(CompressLines(lines));
}

TEST(CompressLinesTest, JoinsCleanedLinesBehindTheMarker) {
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
  Load(lines, "  a  \n<!--x-->\n\tb\n");
  ASSERT_EQ(CountLines(lines.Text()), 3u);
  EXPECT_EQ(CompressLines(lines), "<!--QOR-->a b");
}

TEST(CompressTextTest, ReportsEachChunkOnceItIsWritten) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::string text;
  const AfterChunk after_chunk = [&](std::uint64_t done, std::uint64_t written) {
    EXPECT_EQ(written, text.size()) << "reported after its text is handed on";
    seen.emplace_back(done, written);
  };
  // Chunks of four bytes end at the first LF past them: "a\n\nb\n" and "ccc\n".
  CompressTextInChunksOf(
      4, "a\n\nb\nccc\n", 1, [&](std::string_view bytes) { text += bytes; }, &after_chunk);
  EXPECT_EQ(text, "<!--QOR-->a b ccc");
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{5, 13}, {9, 17}};
  EXPECT_EQ(seen, expected);
}

// A page large enough to be cut into chunks and cleaned on several threads must come out as
// the plain rules give it, line by line, whatever falls on the cuts.
TEST(CompressTextTest, GivesThePlainRulesAcrossChunksAndThreads) {
  struct Case {
    const char* name;
    std::string line;  // repeated, with its break, to some 9 MB
  };
  const Case cases[] = {
      {"CR LF lines", "\t<li><!-- n -->item</li>  \r\n"},
      {"lone CR lines", " <p>x</p>\r"},
      {"empty lines between", "\n\n\n<b>a\n"},
      {"all comment", "<!-- gone -->\n"},
      {"long lines", std::string(300'000, 'w') + "\t<!--x-->\n"},
  };
  for (const Case& c : cases) {
    std::string page;
    while (page.size() < (9u << 20)) page += c.line;
    page += "end";
    const std::string expected = PlainCompress(page);
    LineBuffer buffer;
    Load(buffer, page);
    for (unsigned threads : {1u, 4u}) {
      std::string text;
      std::uint64_t last_done = 0;
      const AfterChunk after_chunk = [&](std::uint64_t done, std::uint64_t) { last_done = done; };
      const std::uint64_t size = CompressText(
          buffer.Text(), threads, [&](std::string_view bytes) { text += bytes; }, &after_chunk);
      EXPECT_TRUE(text == expected) << c.name << ", " << threads << " threads";
      EXPECT_EQ(size, expected.size()) << c.name;
      EXPECT_EQ(last_done, page.size()) << c.name;
    }
  }
}

std::string JoinAll(std::string_view lines, bool joined = false) {
  std::string out(JoinedRoom(lines.size()), '\0');
  out.resize(CleanAndJoinLines(lines, out.data(), joined));
  return out;
}

// CleanAndJoinLines reads pages in windows of 64 bytes: lines end, begin and need cleaning
// on either side of a window's edge, and span several windows.
TEST(CleanAndJoinLinesTest, GivesWhatCompressLinesGives) {
  const std::string tabs(130, '\t');
  const struct {
    const char* name;
    std::string page;
  } cases[] = {
      {"empty page", ""},
      {"blank lines only", " \n\t\r\n\r\x01"},
      {"every line break", "a\rb\nc\r\nd\n\re"},
      {"last line without break", "a\n  b  "},
      {"comments and tabs", "  <!-- x -->\n\ta\tb\t\n<li>c <!-- y --> d</li>\n"},
      {"line break at the end of a window", Letters(63) + "\n" + Letters(64) + "\r\n" + "x"},
      {"CR LF across a window's edge", Letters(63) + "\r\n" + "y"},
      {"comment across a window's edge", Letters(60) + "<!-- c -->z\n\t<!---->\n"},
      {"tabs fill a window between kept bytes", Letters(64) + tabs.substr(0, 64) + "b\n"},
      {"tabs across windows", "a" + tabs + "b\n" + " " + tabs + "c" + tabs},
      {"long line with comments and tabs",
       Letters(50) + "<!--a-->\t" + Letters(90) + "<!-- b -->" + Letters(30) + "\t<!--"},
      {"open formed across a cut", Letters(70) + "<<!--a-->!--b-->c"},
      {"comment that spans lines stays", "a <!-- b\n  c --> d"},
      {"a '!' without a comment", "<!DOCTYPE html>\n<p>Hi!</p>"},
  };
  for (const VectorLevel level : Levels()) {
    UseVectorLevel(level);
    for (const auto& c : cases) {
      EXPECT_EQ(JoinAll(c.page), Compress(c.page))
          << c.name << ", level " << static_cast<int>(level);
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

TEST(CleanAndJoinLinesTest, PiecesCutAfterLineBreaksJoinIntoTheWholePage) {
  const std::string page = "<p>\r\n\t<!-- a -->\r\n" + Letters(80) + "\n\n b\r c\r\n";
  const std::string whole = Compress(page);
  for (std::size_t cut = 1; cut < page.size(); ++cut) {
    if (page[cut - 1] != '\n' && page[cut - 1] != '\r') continue;
    const std::string first = JoinAll(std::string_view(page).substr(0, cut));
    EXPECT_EQ(first + JoinAll(std::string_view(page).substr(cut), !first.empty()), whole)
        << "cut at " << cut;
  }
  EXPECT_EQ(JoinAll("a\n", true), " a");
  EXPECT_EQ(JoinAll("\n<!---->\n", true), "");
}

// Joining copies a line's first 128 bytes whatever its length and hands a line that may need
// cleaning to a cleaner that marks a short one in one pass, in blocks of 32, 16 or 8 bytes:
// lines of every length to past those sizes, with a comment, tabs or blanks, come out as the
// plain rules give them, each also as the last line, at the very end of its memory.
TEST(CleanAndJoinLinesTest, GivesThePlainRulesForLinesOfEveryLength) {
  for (const VectorLevel level : Levels()) {
    UseVectorLevel(level);
    for (std::size_t size = 0; size <= 140; ++size) {
      const std::string letters = Letters(size);
      const std::string before = letters.substr(0, size / 3);
      const std::string after = letters.substr(size / 3);
      const std::string lines[] = {
          letters,
          "  " + before + "<!-- c -->" + after + " \t",
          "<!--" + letters + "-->",
          "\t" + before + "\t" + after + "\t!",
          before + " <!--" + after,
      };
      std::string page;
      for (const std::string& line : lines) page += line + "\n";
      for (const std::string& line : lines) {
        const std::string text = page + line;
        const auto exact = std::make_unique<char[]>(text.size());
        text.copy(exact.get(), text.size());
        EXPECT_EQ(JoinAll({exact.get(), text.size()}), PlainCompress(text))
            << "last line \"" << line << "\", level " << static_cast<int>(level);
      }
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

// With chunks of a few bytes every way of cutting a page is reached: lines across cuts,
// lines long enough to be cleaned as they are read (a comment closing or not, a "<!--" that
// forms once a comment is gone, tabs and blanks at either end), on one thread and on four.
TEST(CompressTextTest, GivesThePlainRulesForEveryWayOfCuttingThePage) {
  const std::string pieces[] = {"<!--", "-->", "<!", "--",  "-",  ">",    "\t", " ",
                                "\x01", "a",   "bc", "<p>", "\n", "\r\n", "\r", "  "};
  // Found by the fuzz target: each comment gone lets the one before it open.
  const std::string chains[] = {
      "<!-<!-<!--a-->-b-!--a-->-b->!--\021\t<!---->",
      "x <!<!<!--1-->--2-->--3--> y" + std::string(40, ' ') + "z",
  };
  std::mt19937 random(7);
  for (int round = 0; round < 3000 + static_cast<int>(std::size(chains)); ++round) {
    std::string page;
    if (round < static_cast<int>(std::size(chains))) page = chains[round];
    const int length = page.empty() ? static_cast<int>(random() % 200) : 0;
    for (int i = 0; i < length; ++i) {
      // Mostly bytes that stay on a line, so that long lines come often.
      const std::size_t pick = random() % 40;
      page += pick < std::size(pieces) ? pieces[pick] : std::string(1, "xyz<!->\t "[pick % 9]);
    }
    const std::string expected = PlainCompress(page);
    for (unsigned threads : {1u, 4u}) {
      for (std::size_t chunk : {4u, 9u, 32u}) {
        std::string text;
        std::uint64_t last_done = 0, last_written = 0;
        const AfterChunk after_chunk = [&](std::uint64_t done, std::uint64_t written) {
          ASSERT_GE(done, last_done);
          last_done = done;
          last_written = written;
        };
        const std::uint64_t size = CompressTextInChunksOf(
            chunk, page, threads, [&](std::string_view bytes) { text += bytes; }, &after_chunk);
        ASSERT_EQ(text, expected) << "round " << round << ", chunk " << chunk << ", " << threads
                                  << " threads, page \"" << page << "\"";
        ASSERT_EQ(size, expected.size());
        if (!page.empty()) {
          ASSERT_EQ(last_done, page.size()) << "round " << round;
        }
        ASSERT_EQ(last_written, size) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace tarvik
