#include "line_compressor.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "vector_level.h"
#include "vector_ops.h"

namespace tarvik {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

// After a cut, an open can form across it from the last three bytes left, out[0, left), and
// the first bytes after the cut, s[from, n). Returns how many of the bytes left it takes (3,
// 2 or 1), or 0.
std::size_t OpenAcrossCut(const char* out, std::size_t left, const char* s, std::size_t from,
                          std::size_t n) {
  // Mostly the last byte left can begin no open at all.
  if (left == 0) return 0;
  if (const char last = out[left - 1]; last != '<' && last != '!' && last != '-') return 0;
  for (std::size_t k = 3; k >= 1; --k) {
    if (left < k || n - from < 4 - k) continue;
    bool match = true;
    for (std::size_t j = 0; j < 4 && match; ++j) {
      const char c = j < k ? out[left - k + j] : s[from + j - k];
      match = c == kCommentOpen[j];
    }
    if (match) return k;
  }
  return 0;
}

// What the cleaner searches a line for.
enum class Find { kOpen, kClose, kTab };

// How many bytes after a place must be read to tell whether kWhat starts there.
constexpr std::size_t Reach(Find what) {
  return what == Find::kOpen ? 3 : what == Find::kClose ? 2 : 0;
}

// Lines up to this long have their opens and closes found in one go, as bits of a word.
constexpr std::size_t kShortLine = 64;

// Copies in[0, size) to out, which lies before `in` or apart from it, eight bytes at a time
// and the rest one by one: the stretches a short line leaves are too short for a call of
// memmove to pay, and no byte past `in + size` is read.
inline void CopyForward(char* out, const char* in, std::size_t size) {
  for (; size >= 8; size -= 8, in += 8, out += 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    std::memcpy(out, &word, 8);
  }
  for (; size > 0; --size) *out++ = *in++;
}

// RemoveComments (see line_cleaner.inc) for a line of at most kShortLine bytes, given where
// "<!--" and "-->" start in it, bit i for s[i]. The bytes still to read are the line's as
// given, so the bits found before any cut still hold for them.
std::size_t RemoveCommentsOfShortLine(char* out, const char* s, std::size_t n, std::uint64_t opens,
                                      std::uint64_t closes) {
  std::size_t left = 0;
  std::size_t from = 0;
  auto leave_up_to = [&](std::size_t until) {
    if (out + left != s + from) CopyForward(out + left, s + from, until - from);
    left += until - from;
    from = until;
  };
  auto after = [](std::uint64_t bits, std::size_t from) {
    return from >= 64 ? 0 : bits & (~std::uint64_t{0} << from);
  };
  for (;;) {
    std::size_t open;  // where the open starts in the line so far
    if (const std::size_t k = OpenAcrossCut(out, left, s, from, n); k != 0) {
      open = left - k;
      leave_up_to(from + 4 - k);
    } else {
      const std::uint64_t next = after(opens, from);
      if (next == 0) break;
      const auto p = static_cast<std::size_t>(std::countr_zero(next));
      open = left + (p - from);
      leave_up_to(p + 4);
    }
    std::size_t close_end;
    if (from < n && s[from] == '>') {
      close_end = from + 1;
    } else if (from + 1 < n && s[from] == '-' && s[from + 1] == '>') {
      close_end = from + 2;
    } else if (const std::uint64_t next = after(closes, from); next != 0) {
      close_end = static_cast<std::size_t>(std::countr_zero(next)) + 3;
    } else {
      break;
    }
    left = open;
    from = close_end;
  }
  leave_up_to(n);
  return left;
}

// Where CleanLongLine puts a line's bytes once its comments are gone: `buffer` holds those
// not handed on yet, tabs still in, for a comment that forms later may still begin in them.
// What is handed on has lost its tabs already; it loses its blanks and control bytes at the
// line's front here, and those at its end stay back until a solid byte follows them.
class LongLineSink {
 public:
  LongLineSink(const std::function<void(std::string_view)>& emit, std::size_t chunk)
      : buffer(std::max<std::size_t>(chunk, 4)), emit_(emit) {}

  // How many of the bytes left that `text` ends in must stay back: a run of "<", "<!" and "<!-",
  // any of which a comment that forms after the next removal may begin in.
  static std::size_t Held(const char* text, std::size_t size) {
    std::size_t end = size;
    while (end > 0) {
      if (text[end - 1] == '<') {
        end -= 1;
      } else if (end >= 2 && text[end - 2] == '<' && text[end - 1] == '!') {
        end -= 2;
      } else if (end >= 3 && text[end - 3] == '<' && text[end - 2] == '!' && text[end - 1] == '-') {
        end -= 3;
      } else {
        break;
      }
    }
    return size - end;
  }

  void Put(std::string_view text) {
    const auto solid = [](char c) { return !IsTrimmed(c); };
    if (!started_) {
      const auto first = std::find_if(text.begin(), text.end(), solid);
      text.remove_prefix(static_cast<std::size_t>(first - text.begin()));
      if (text.empty()) return;
      started_ = true;
    }
    const auto last = std::find_if(text.rbegin(), text.rend(), solid);
    const std::size_t end = static_cast<std::size_t>(text.rend() - last);
    if (end == 0) {
      held_.append(text);
      return;
    }
    Emit(held_);
    held_.clear();
    Emit(text.substr(0, end));
    held_.assign(text.substr(end));
  }

  std::uint64_t Total() const { return total_; }

  std::vector<char> buffer;

 private:
  void Emit(std::string_view text) {
    if (text.empty()) return;
    emit_(text);
    total_ += text.size();
  }

  const std::function<void(std::string_view)>& emit_;
  std::string held_;
  bool started_ = false;
  std::uint64_t total_ = 0;
};

// Byte by byte, for stretches shorter than any block. Always inlined, so that it is compiled
// for the same instructions as its caller.
namespace scalar {

template <Find kWhat>
[[gnu::always_inline]] inline std::size_t FindFirst(const char* s, std::size_t from,
                                                    std::size_t n) {
  const std::string_view text(s, n);
  std::size_t at = std::string_view::npos;
  if constexpr (kWhat == Find::kOpen) at = text.find(kCommentOpen, from);
  if constexpr (kWhat == Find::kClose) at = text.find(kCommentClose, from);
  if constexpr (kWhat == Find::kTab) at = text.find('\t', from);
  return at == std::string_view::npos ? kNone : at;
}

template <Find kWhat>
[[gnu::always_inline]] inline std::uint64_t ShortLineMask(const char* s, std::size_t n) {
  std::uint64_t mask = 0;
  for (std::size_t i = FindFirst<kWhat>(s, 0, n); i != kNone; i = FindFirst<kWhat>(s, i + 1, n)) {
    mask |= std::uint64_t{1} << i;
  }
  return mask;
}

[[gnu::always_inline]] inline std::size_t TrimFront(const char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n && IsTrimmed(s[i])) ++i;
  return i;
}

[[gnu::always_inline]] inline std::size_t TrimBack(const char* s, std::size_t n) {
  while (n > 0 && IsTrimmed(s[n - 1])) --n;
  return n;
}

[[gnu::always_inline]] inline bool HasBangOrTab(const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '!' || s[i] == '\t') return true;
  }
  return false;
}

[[gnu::always_inline]] inline std::uint64_t CommentBitsOfLine(const char* s, std::size_t n,
                                                              std::uint64_t& closes,
                                                              bool& has_tab) {
  closes = ShortLineMask<Find::kClose>(s, n);
  has_tab = FindFirst<Find::kTab>(s, 0, n) != kNone;
  return ShortLineMask<Find::kOpen>(s, n);
}

}  // namespace scalar

namespace swar {
using Ops = vector_ops::Swar;
namespace narrower = scalar;
#include "line_cleaner.inc"
}  // namespace swar

#if TARVIK_X86_VECTORS
namespace sse2 {
using Ops = vector_ops::Sse2;
namespace narrower = swar;
#include "line_cleaner.inc"
}  // namespace sse2

// AVX2 takes 21% less time than SSE2 on CleanAndJoinLines over real pages (bench/README.md,
// "Fast paths"). The AVX2 cleaner hands short stretches to narrower kinds compiled along with it:
// running SSE2 code built for processors without AVX right after AVX2 code costs far more than the
// work itself.
TARVIK_AVX2_BEGIN
namespace avx2_swar {
using Ops = vector_ops::Swar;
namespace narrower = scalar;
#include "line_cleaner.inc"
}  // namespace avx2_swar

namespace avx2_sse2 {
using Ops = vector_ops::Sse2;
namespace narrower = avx2_swar;
#include "line_cleaner.inc"
}  // namespace avx2_sse2

namespace avx2 {
using Ops = vector_ops::Avx2;
namespace narrower = avx2_sse2;
#include "line_cleaner.inc"
}  // namespace avx2
TARVIK_AVX2_END
#endif

}  // namespace

std::string_view CleanLineInPlace(char* line, std::size_t length) {
#if TARVIK_X86_VECTORS
  switch (CurrentVectorLevel()) {
    case VectorLevel::kAvx2:
      // Short lines are done sooner in narrower blocks, which cross fewer cache lines.
      return length < 64 ? sse2::Clean(line, length) : avx2::Clean(line, length);
    case VectorLevel::kSse2:
      return sse2::Clean(line, length);
    case VectorLevel::kScalar:
      break;
  }
#endif
  return swar::Clean(line, length);
}

std::size_t CleanAndJoinLines(std::string_view lines, char* out, bool joined) {
#if TARVIK_X86_VECTORS
  switch (CurrentVectorLevel()) {
    case VectorLevel::kAvx2:
      return avx2::JoinLines(lines.data(), lines.size(), out, joined);
    case VectorLevel::kSse2:
      return sse2::JoinLines(lines.data(), lines.size(), out, joined);
    case VectorLevel::kScalar:
      break;
  }
#endif
  return swar::JoinLines(lines.data(), lines.size(), out, joined);
}

std::uint64_t CleanLongLine(std::string_view line, std::size_t chunk,
                            const std::function<void(std::string_view)>& emit) {
  LongLineSink sink(emit, chunk);
#if TARVIK_X86_VECTORS
  switch (CurrentVectorLevel()) {
    case VectorLevel::kAvx2:
      avx2::CleanLong(line.data(), line.size(), sink);
      return sink.Total();
    case VectorLevel::kSse2:
      sse2::CleanLong(line.data(), line.size(), sink);
      return sink.Total();
    case VectorLevel::kScalar:
      break;
  }
#endif
  swar::CleanLong(line.data(), line.size(), sink);
  return sink.Total();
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

}  // namespace tarvik
