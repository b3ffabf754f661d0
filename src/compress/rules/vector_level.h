#pragma once

#include <atomic>

namespace tarvik {

// Which instructions the engine's byte scans (the line cleaner, the refusal scan) run on.
// The widest the processor offers is used; `TARVIK_VECTORS` in the environment (`scalar`,
// `sse2` or `avx2`) caps it when the program starts, and tests, the fuzz target and the
// benchmarks switch it with UseVectorLevel so that every kind is checked against the others.
// All kinds give the same results.
enum class VectorLevel { kScalar, kSse2, kAvx2 };

// The widest kind this processor runs: kAvx2 or kSse2 on x86, kScalar elsewhere.
VectorLevel BestVectorLevel();

// Makes the scans use `level`, or the widest below it that this processor runs, and returns
// the level now in use. Scans already running on other threads may finish on the old one.
VectorLevel UseVectorLevel(VectorLevel level);

namespace vector_level_detail {
inline std::atomic<int> current{-1};
VectorLevel FirstUse();
}  // namespace vector_level_detail

// The kind the scans use now. Cheap enough to ask once a line.
inline VectorLevel CurrentVectorLevel() {
  const int level = vector_level_detail::current.load(std::memory_order_relaxed);
  if (level < 0) [[unlikely]] {
    return vector_level_detail::FirstUse();
  }
  return static_cast<VectorLevel>(level);
}

}  // namespace tarvik
