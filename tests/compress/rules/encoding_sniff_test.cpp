/*
 * Checks SniffEncoding against a table of pages whose bytes are spelled out or built by Wide,
 * which spreads ASCII text over two or four bytes a character. The table sets byte-order marks,
 * the places of NULs and a charset named in the page against one another. One loop runs it, and
 * the case's name tells which row failed.
 */
#include "encoding_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

// `text` (ASCII) as UTF-16 or UTF-32 of either order, without a byte-order mark.
std::string Wide(const std::string& text, std::size_t width, bool big) {
  // With a width of 4, "<" becomes 00 00 00 3C when big is set and 3C 00 00 00 when it is not.
  std::string wide;
  for (char c : text) {
    std::string character(width, '\0');
    character[big ? width - 1 : 0] = c;
    wide += character;
  }
  return wide;
}

TEST(EncodingSniffTest, TellsWideEncodingsAsBrowsersDo) {
  const std::string page = "<!DOCTYPE html>\n<html><body><p>caf\xC3\xA9</p>\n</body></html>\n";
  const std::string ascii = "<html>\n<p>a b</p>\n</html>\n";
  std::string utf8_with_nuls = page;
  // The length is given because a plain C string would end at its first NUL and add nothing; the
  // NULs stand at offsets 0, 4 and 9.
  utf8_with_nuls += std::string("\0<p>\0</p>\0", 10);
  // A page that starts in ASCII and then holds CJK text in UTF-16: NULs stand at one
  // parity in its markup only.
  std::string cjk_le = Wide("<html><head><title>", 2, false);
  // Neither byte of this character is NUL, so the page ends up with 19 NULs in 118 bytes.
  for (int i = 0; i < 40; ++i) cjk_le += "\x2D\x4E";
  struct Case {
    const char* name;
    std::string page;
    PageEncoding encoding;
  };
  using std::string_literals::operator""s;
  // The s suffix keeps the NULs of a mark. FF FE 00 00 begins with the UTF-16LE mark, so the
  // longer mark has to win.
  const std::vector<Case> cases = {
      {"UTF-8 page", page, PageEncoding::kBytes},
      {"empty page", "", PageEncoding::kBytes},
      {"UTF-8 mark", "\xEF\xBB\xBF" + page, PageEncoding::kBytes},
      {"UTF-8 mark before UTF-16 bytes", "\xEF\xBB\xBF" + Wide(ascii, 2, false),
       PageEncoding::kBytes},
      {"a few stray NULs in UTF-8", utf8_with_nuls, PageEncoding::kBytes},
      {"a page of NULs", std::string(2000, '\0'), PageEncoding::kBytes},
      {"<meta charset=utf-16> on ASCII bytes", "<meta charset=utf-16>\n<p>x</p>\n",
       PageEncoding::kBytes},
      {"UTF-16LE mark", "\xFF\xFE"s + Wide(ascii, 2, false), PageEncoding::kUtf16},
      {"UTF-16BE mark", "\xFE\xFF"s + Wide(ascii, 2, true), PageEncoding::kUtf16},
      {"UTF-16 mark alone", "\xFE\xFF", PageEncoding::kUtf16},
      {"UTF-32LE mark", "\xFF\xFE\0\0"s + Wide(ascii, 4, false), PageEncoding::kUtf32},
      {"UTF-32BE mark", "\0\0\xFE\xFF"s + Wide(ascii, 4, true), PageEncoding::kUtf32},
      {"UTF-16LE without a mark", Wide(ascii, 2, false), PageEncoding::kUtf16},
      {"UTF-16BE without a mark", Wide(ascii, 2, true), PageEncoding::kUtf16},
      {"UTF-32LE without a mark", Wide(ascii, 4, false), PageEncoding::kUtf32},
      {"UTF-32BE without a mark", Wide(ascii, 4, true), PageEncoding::kUtf32},
      {"UTF-16LE of one character", Wide("<", 2, false), PageEncoding::kUtf16},
      {"UTF-16LE markup, then CJK text", cjk_le, PageEncoding::kUtf16},
      {"UTF-16BE declaring itself UTF-8", Wide("<meta charset=utf-8>" + ascii, 2, true),
       PageEncoding::kUtf16},
      {"UTF-16LE whose NULs come after the first 1,024 bytes",
       std::string(1024, 'a') + Wide(ascii, 2, false), PageEncoding::kBytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffEncoding(c.page), c.encoding) << c.name;
  }
}

}  // namespace
}  // namespace tarvik
