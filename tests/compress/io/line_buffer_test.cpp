#include "line_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_io.h"
#include "line_compressor.h"
#include "temp_folder.h"
#include "testing.h"

namespace tarvik {
namespace {

std::vector<std::string> LinesOf(const LineBuffer& buffer) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < CountLines(buffer.Text()); ++i) lines.emplace_back(Line(buffer, i));
  return lines;
}

TEST(LineBufferTest, SplitsAtEveryKindOfLineBreak) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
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
    Load(buffer, c.bytes);
    EXPECT_EQ(LinesOf(buffer), c.lines) << c.name;
    EXPECT_EQ(buffer.Bytes(), c.bytes) << c.name;
  }
}

TEST(LineBufferTest, FindsLiteralsOnOneLineOnly) {
  LineBuffer buffer;
  Load(buffer, "<p>startit()</p>\n<!--QOR\r\n-->\n");
  EXPECT_TRUE(Contains(buffer, "startit()"));
  EXPECT_FALSE(Contains(buffer, "<!--QOR-->"));
}

TEST(LineBufferTest, HoldsTheMarkApartFromTheLines) {
  LineBuffer buffer;
  Load(buffer, "\xEF\xBB\xBF  a\t<!--x-->b  \r\n\n\tc");
  EXPECT_EQ(buffer.Mark(), "\xEF\xBB\xBF");
  EXPECT_EQ(Line(buffer, 0), "  a\t<!--x-->b  ");
  EXPECT_EQ(Line(buffer, 2), "\tc");
  EXPECT_EQ(CompressLines(buffer), "<!--QOR-->ab c");
  buffer.Clear();
  EXPECT_EQ(CountLines(buffer.Text()), 0u);
  EXPECT_EQ(buffer.Mark(), "");
}

TEST(LineBufferTest, CountsLinesWithoutKeepingAListOfThem) {
  // A page of breaks alone once cost 16 bytes a line for the list of lines.
  LineBuffer buffer;
  Load(buffer, std::string(1'000'000, '\n') + "x\r\r\ny");
  EXPECT_EQ(CountLines(buffer.Text()), 1'000'003u);
  EXPECT_EQ(CompressLines(buffer), "<!--QOR-->x y");
}

TEST(LineBufferTest, ReadsPagesOfAnySizeOneAfterAnother) {
  // One buffer serves a thread's pages in turn; the memory it keeps for small ones is given
  // up after a large one, and a page is mapped from a megabyte on. Each page must read as
  // itself, with no byte of the one before, and with zeros behind it for vector loads.
  testing::TempFolder dir;
  LineBuffer buffer;
  int n = 0;
  for (const std::size_t size :
       {std::size_t{10}, std::size_t{300} << 10, std::size_t{20}, std::size_t{900} << 10,
        std::size_t{5}, std::size_t{2} << 20, std::size_t{100}, std::size_t{256} << 10}) {
    std::string page(size, static_cast<char>('a' + n % 26));
    page.back() = '\n';
    const std::string path = dir / (std::to_string(n++) + ".htm");
    testing::WriteBytes(path, page);
    buffer.LoadFile(path);
    ASSERT_EQ(buffer.Bytes().size(), size);
    EXPECT_TRUE(buffer.Bytes() == page) << size << " bytes";
    EXPECT_EQ(std::string_view(buffer.Bytes().data() + size, 16), std::string(16, '\0'));
    buffer.Clear();
  }
}

TEST(LineBufferTest, TellsOfAFileCutShortWhileMapped) {
  // Another program truncates the page while the run reads it: the bytes past the new end
  // must not end the program, and the page must not be used.
  testing::TempFolder dir;
  const std::string path = dir / "big.htm";
  testing::WriteBytes(path, std::string(4 << 20, 'x'));
  LineBuffer buffer;
  buffer.LoadFile(path);
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  std::size_t sum = 0;
  for (char c : buffer.Bytes()) sum += static_cast<unsigned char>(c);
  EXPECT_LT(sum, std::size_t{4 << 20} * 'x') << "the lost bytes read as zeros";
  try {
    buffer.CheckWhole();
    ADD_FAILURE() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot read \"" + path + "\": The file was cut short while it was read");
  }
}

}  // namespace
}  // namespace tarvik
