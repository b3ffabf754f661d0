#include "encoding_sniff.h"

#include <algorithm>
#include <cstddef>

namespace tarvik {

namespace {

// How much of a page's start is looked at, as much as browsers look at.
constexpr std::size_t kSniffed = 1024;

// The characters of `width` bytes at the start of `head` that are a byte and then NULs
// (`little`) or NULs and then a byte (`big`): ASCII in UTF-16 or UTF-32 of either order.
struct AsciiCharacters {
  std::size_t little = 0;
  std::size_t big = 0;
  std::size_t all = 0;  // characters looked at
};

AsciiCharacters CountAscii(std::string_view head, std::size_t width) {
  AsciiCharacters found;
  found.all = head.size() / width;
  for (std::size_t c = 0; c < found.all; ++c) {
    const char* s = head.data() + c * width;
    if (!std::all_of(s + 1, s + width - 1, [](char b) { return b == '\0'; })) continue;
    const bool first = s[0] != '\0';
    const bool last = s[width - 1] != '\0';
    if (first && !last) ++found.little;
    if (last && !first) ++found.big;
  }
  return found;
}

// Markup is mostly ASCII, so such characters of one order are many at a page's start, and
// of the other order rare; a page in UTF-8 holds no NUL at all.
bool ReadsAs(std::string_view head, std::size_t width) {
  const AsciiCharacters found = CountAscii(head, width);
  const std::size_t most = std::max(found.little, found.big);
  const std::size_t least = std::min(found.little, found.big);
  return most > 0 && 4 * most >= found.all && 4 * least < most;
}

}  // namespace

PageEncoding SniffEncoding(std::string_view page) {
  using namespace std::string_view_literals;
  if (page.starts_with("\xFF\xFE\0\0"sv) || page.starts_with("\0\0\xFE\xFF"sv)) {
    return PageEncoding::kUtf32;
  }
  if (page.starts_with("\xFF\xFE"sv) || page.starts_with("\xFE\xFF"sv)) {
    return PageEncoding::kUtf16;
  }
  if (page.starts_with("\xEF\xBB\xBF"sv)) return PageEncoding::kBytes;
  const std::string_view head = page.substr(0, kSniffed);
  // A UTF-32 character of ASCII is two UTF-16 ones, one of them NUL, so UTF-32 is asked first.
  if (ReadsAs(head, 4)) return PageEncoding::kUtf32;
  if (ReadsAs(head, 2)) return PageEncoding::kUtf16;
  return PageEncoding::kBytes;
}

}  // namespace tarvik
