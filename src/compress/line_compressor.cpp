#include "line_compressor.h"

#include <cstdint>
#include <cstring>

namespace tarvik {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Start of the first "<!--" lying wholly in s[from, n), or kNone. Pages hold far fewer '!'
// than '<', so the search runs on the '!'.
std::size_t FindOpen(const char* s, std::size_t from, std::size_t n) {
  std::size_t p = from + 1;
  while (p + 2 < n) {
    const void* hit = std::memchr(s + p, '!', n - 2 - p);
    if (hit == nullptr) return kNone;
    p = static_cast<std::size_t>(static_cast<const char*>(hit) - s);
    if (s[p - 1] == '<' && s[p + 1] == '-' && s[p + 2] == '-') return p - 1;
    ++p;
  }
  return kNone;
}

// End (one past the '>') of the first "-->" after an open whose bytes end just before
// s[from]. The open's own two dashes may begin it, so "<!-->" and "<!--->" are whole
// comments. Returns kNone when the line holds no such "-->".
std::size_t FindCloseEnd(const char* s, std::size_t from, std::size_t n) {
  for (std::size_t q = from; q < n; ++q) {
    const void* hit = std::memchr(s + q, '>', n - q);
    if (hit == nullptr) return kNone;
    q = static_cast<std::size_t>(static_cast<const char*>(hit) - s);
    const bool dash1 = q < from + 1 || s[q - 1] == '-';
    const bool dash2 = q < from + 2 || s[q - 2] == '-';
    if (dash1 && dash2) return q + 1;
  }
  return kNone;
}

// After a cut, an open can form across it from the last three bytes kept and the first
// bytes after the cut. Returns how many of the kept bytes it takes (3, 2 or 1), or 0.
std::size_t OpenAcrossCut(const char* s, std::size_t kept, std::size_t from, std::size_t n) {
  // Mostly the last byte kept can begin no open at all.
  if (kept == 0) return 0;
  if (const char last = s[kept - 1]; last != '<' && last != '!' && last != '-') return 0;
  for (std::size_t k = 3; k >= 1; --k) {
    if (kept < k || n - from < 4 - k) continue;
    bool match = true;
    for (std::size_t j = 0; j < 4 && match; ++j) {
      const char c = j < k ? s[kept - k + j] : s[from + j - k];
      match = c == kCommentOpen[j];
    }
    if (match) return k;
  }
  return 0;
}

// Removes the comments of s[0, n) in one pass: s[0, kept) is the line so far, s[from, n)
// what is still to read. A cut is only ever looked at across its own edge, so a line
// of many comments costs no more than reading it once.
std::size_t RemoveComments(char* s, std::size_t n) {
  std::size_t kept = 0;
  std::size_t from = 0;
  auto keep_up_to = [&](std::size_t until) {
    if (kept != from) std::memmove(s + kept, s + from, until - from);
    kept += until - from;
    from = until;
  };
  for (;;) {
    std::size_t open;  // where the open starts in the line so far
    if (const std::size_t k = OpenAcrossCut(s, kept, from, n); k != 0) {
      open = kept - k;
      keep_up_to(from + 4 - k);
    } else {
      const std::size_t p = FindOpen(s, from, n);
      if (p == kNone) break;
      open = kept + (p - from);
      keep_up_to(p + 4);
    }
    const std::size_t close_end = FindCloseEnd(s, from, n);
    if (close_end == kNone) break;
    kept = open;
    from = close_end;
  }
  keep_up_to(n);
  return kept;
}

// Whether one of the eight bytes of `word` is `byte`.
bool HasByte(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t x = word ^ (byte * kOnes);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

// Whether s[0, n) holds a '!' or a tab. Most lines hold neither, and for them this one pass,
// eight bytes at a time, is all the cleaning there is beyond trimming.
bool HasBangOrTab(const char* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (HasByte(word, '!') || HasByte(word, '\t')) return true;
  }
  for (; i < n; ++i) {
    if (s[i] == '!' || s[i] == '\t') return true;
  }
  return false;
}

}  // namespace

std::string_view CleanLineInPlace(char* line, std::size_t length) {
  // Trimmed bytes are never part of a comment's literals, so trimming first finds the same
  // comments in fewer bytes; only a removal can lay bare new ends to trim.
  std::size_t begin = 0;
  std::size_t end = length;
  auto trim = [&] {
    while (begin < end && IsTrimmed(line[begin])) ++begin;
    while (end > begin && IsTrimmed(line[end - 1])) --end;
  };
  trim();
  if (!HasBangOrTab(line + begin, end - begin)) return {line + begin, end - begin};
  if (const std::size_t kept = RemoveComments(line + begin, end - begin); kept != end - begin) {
    end = begin + kept;
    trim();
  }
  char* const first = line + begin;
  const std::size_t size = end - begin;
  char* tab = static_cast<char*>(std::memchr(first, '\t', size));
  if (tab == nullptr) return {first, size};
  // Eight bytes at a time while they hold no tab; the output never passes the input.
  char* out = tab;
  const char* in = tab;
  const char* const stop_at = first + size;
  while (in + 8 <= stop_at) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    if (!HasByte(word, '\t')) {
      std::memmove(out, in, 8);
      out += 8;
      in += 8;
      continue;
    }
    // Branch-free within the word: every byte is stored, and the store point passes all
    // but tabs.
    for (const char* stop = in + 8; in < stop; ++in) {
      *out = *in;
      out += *in != '\t';
    }
  }
  for (; in < stop_at; ++in) {
    if (*in != '\t') *out++ = *in;
  }
  return {first, static_cast<std::size_t>(out - first)};
}

std::string CleanLine(std::string_view line) {
  std::string copy(line);
  return std::string(CleanLineInPlace(copy.data(), copy.size()));
}

void JoinLine(std::string& text, std::string_view cleaned) {
  if (cleaned.empty()) return;
  text += JoinPrefix(text.empty());
  text += cleaned;
}

std::string_view CompressLines(LineBuffer& lines) {
  return CompressLines(lines, [](std::size_t, std::string_view) {});
}

}  // namespace tarvik
