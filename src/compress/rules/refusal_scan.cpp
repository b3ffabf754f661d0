#include "refusal_scan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "budgets.h"
#include "line_compressor.h"
#include "vector_level.h"
#include "vector_ops.h"

namespace tarvik {

namespace {

// A literal that starts in one part of a split page ends at most this far into the next.
constexpr std::size_t kOverlap = std::max(kRavelcodeMark.size(), kMarker.size()) - 1;

// The literals not found yet, searched for from page[from] on: the last bytes of a page,
// fewer than a block needs.
RefusalMarks FindRest(std::string_view page, std::size_t from, RefusalMarks marks) {
  const std::string_view rest = page.substr(from);
  marks.ravelcoded = marks.ravelcoded || rest.find(kRavelcodeMark) != std::string_view::npos;
  marks.compressed = marks.compressed || rest.find(kMarker) != std::string_view::npos;
  return marks;
}

namespace swar {
using Ops = vector_ops::Swar;
#include "refusal_scan.inc"
}  // namespace swar

#if TARVIK_X86_VECTORS
namespace sse2 {
using Ops = vector_ops::Sse2;
#include "refusal_scan.inc"
}  // namespace sse2

TARVIK_AVX2_BEGIN
namespace avx2 {
using Ops = vector_ops::Avx2;
#include "refusal_scan.inc"
}  // namespace avx2
TARVIK_AVX2_END
#endif

}  // namespace

// On real pages this takes a sixth of the time of a memmem for each literal, and AVX2 25%
// less than SSE2 (bench/README.md, "Fast paths").
RefusalMarks ScanRefusalMarks(std::string_view page) {
#if TARVIK_X86_VECTORS
  switch (CurrentVectorLevel()) {
    case VectorLevel::kAvx2:
      return avx2::Scan(page);
    case VectorLevel::kSse2:
      return sse2::Scan(page);
    case VectorLevel::kScalar:
      break;
  }
#endif
  return swar::Scan(page);
}

RefusalMarks ScanRefusalMarks(std::string_view page, WorkerPool& pool) {
  const std::size_t size = page.size();
  const std::size_t parts = std::min<std::size_t>(pool.threads(), size / kChunk);
  if (size < kShareFrom || parts <= 1) return ScanRefusalMarks(page);

  std::atomic<bool> ravelcoded = false;
  std::atomic<bool> compressed = false;
  pool.For(parts, [&](unsigned, std::size_t part) {
    const std::size_t begin = size / parts * part;
    const std::size_t end = part + 1 == parts ? size : size / parts * (part + 1);
    // A chunk at a time, so that a thread stops soon once the others have found what it
    // still looks for.
    for (std::size_t from = begin; from < end; from += kChunk) {
      if (ravelcoded.load(std::memory_order_relaxed) &&
          compressed.load(std::memory_order_relaxed)) {
        return;
      }
      // Every literal that starts within the chunk is read whole.
      const std::size_t to = std::min(std::min(from + kChunk, end) + kOverlap, size);
      const RefusalMarks marks = ScanRefusalMarks(page.substr(from, to - from));
      if (marks.ravelcoded) ravelcoded.store(true, std::memory_order_relaxed);
      if (marks.compressed) compressed.store(true, std::memory_order_relaxed);
    }
  });
  return {ravelcoded.load(), compressed.load()};
}

}  // namespace tarvik
