#include "line_compressor.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "chunk_compressor.h"
#include "line_buffer.h"
#include "vector_level.h"
#include "vector_ops.h"

namespace tarvik {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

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

// What the cleaner searches a line for.
enum class Find { kOpen, kClose, kTab };

// How many bytes after a place must be read to tell whether kWhat starts there.
constexpr std::size_t Reach(Find what) {
  return what == Find::kOpen ? 3 : what == Find::kClose ? 2 : 0;
}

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

// The AVX2 cleaner hands short stretches to narrower kinds compiled along with it: running
// SSE2 code built for processors without AVX right after AVX2 code costs far more than the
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

std::string CleanLine(std::string_view line) {
  std::string copy(line);
  return std::string(CleanLineInPlace(copy.data(), copy.size()));
}

void JoinLine(std::string& text, std::string_view cleaned) {
  if (cleaned.empty()) return;
  text += JoinPrefix(text.empty());
  text += cleaned;
}

std::string CompressLines(const LineBuffer& lines) {
  std::string text;
  CompressText(lines.Text(), 1, [&](std::string_view piece) { text += piece; });
  return text;
}

}  // namespace tarvik
