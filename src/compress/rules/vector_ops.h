#pragma once

// The byte-block operations the engine's scans are written in, once for each kind of
// instructions (see vector_level.h). A scan is written once, in a file that is included
// into a namespace per kind with `Ops` naming that kind's operations; the AVX2 copy is
// compiled between TARVIK_AVX2_BEGIN and TARVIK_AVX2_END, so that only it may use AVX2 and
// the program still runs on processors without it. Not part of the engine's interface.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define TARVIK_X86_VECTORS 1
#include <immintrin.h>
#else
#define TARVIK_X86_VECTORS 0
#endif

#if defined(__clang__)
#define TARVIK_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define TARVIK_AVX2_END _Pragma("clang attribute pop")
#else
#define TARVIK_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define TARVIK_AVX2_END _Pragma("GCC pop_options")
#endif

namespace tarvik::vector_ops {

// One bit per byte of a block, bit i for byte i. A block is the kWidth bytes one Vec holds.
using Mask = std::uint32_t;

// Eight bytes in a 64-bit integer: the kind that runs everywhere. A Vec holds the top bit of
// each byte that matched.
struct Swar {
  using Vec = std::uint64_t;
  static constexpr std::size_t kWidth = 8;
  static constexpr Vec kOnes = 0x0101010101010101ull;
  static constexpr Vec kLow7 = 0x7f7f7f7f7f7f7f7full;
  static constexpr Vec kTops = 0x8080808080808080ull;

  static Vec Word(const char* p) {
    Vec word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  // Exact for every byte on its own: no carry crosses from one byte into the next.
  static Vec ZeroTops(Vec x) { return ~(((x & kLow7) + kLow7) | x) & kTops; }
  static Vec Eq(const char* p, char c) {
    return ZeroTops(Word(p) ^ (kOnes * static_cast<unsigned char>(c)));
  }
  // Solid bytes, those above 32, where trimming stops: the low seven bits plus 95 reach 128
  // from 33.
  static Vec Solid(const char* p) {
    const Vec word = Word(p);
    return (((word & kLow7) + kOnes * 95) | word) & kTops;
  }
  static bool HasByte(const char* p, char c) {
    const Vec x = Word(p) ^ (kOnes * static_cast<unsigned char>(c));
    return ((x - kOnes) & ~x & kTops) != 0;
  }
  static Vec And(Vec a, Vec b) { return a & b; }
  static Vec Or(Vec a, Vec b) { return a | b; }
  static Mask Bits(Vec tops) {
    return static_cast<Mask>(((tops >> 7) * 0x0102040810204080ull) >> 56);
  }
  static void Move(char* out, const char* in) {
    char block[kWidth];
    std::memcpy(block, in, kWidth);
    std::memcpy(out, block, kWidth);
  }
};

#if TARVIK_X86_VECTORS

struct Sse2 {
  using Vec = __m128i;
  static constexpr std::size_t kWidth = 16;

  static Vec Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Vec Eq(const char* p, char c) { return _mm_cmpeq_epi8(Load(p), _mm_set1_epi8(c)); }
  // SSE2 has no unsigned byte compare; a byte is 32 or below when subtracting 32 with
  // saturation leaves nothing.
  static Vec Solid(const char* p) {
    const Vec low = _mm_cmpeq_epi8(_mm_subs_epu8(Load(p), _mm_set1_epi8(32)), _mm_setzero_si128());
    return _mm_andnot_si128(low, _mm_set1_epi8(-1));
  }
  static Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Mask Bits(Vec v) { return static_cast<Mask>(_mm_movemask_epi8(v)); }
  static void Move(char* out, const char* in) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Load(in));
  }
};

TARVIK_AVX2_BEGIN
struct Avx2 {
  using Vec = __m256i;
  static constexpr std::size_t kWidth = 32;

  static Vec Load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Vec Eq(const char* p, char c) { return _mm256_cmpeq_epi8(Load(p), _mm256_set1_epi8(c)); }
  static Vec Solid(const char* p) {
    const Vec low =
        _mm256_cmpeq_epi8(_mm256_subs_epu8(Load(p), _mm256_set1_epi8(32)), _mm256_setzero_si256());
    return _mm256_andnot_si256(low, _mm256_set1_epi8(-1));
  }
  static Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Mask Bits(Vec v) { return static_cast<Mask>(_mm256_movemask_epi8(v)); }
  static void Move(char* out, const char* in) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Load(in));
  }
};
TARVIK_AVX2_END

#endif

}  // namespace tarvik::vector_ops
