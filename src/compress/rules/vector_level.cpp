/*
 * Settles the level the scans run on: the first query finds -1 stored, so FirstUse reads the
 * environment and UseVectorLevel stores the capped result.
 */
#include "vector_level.h"

#include <cstdlib>
#include <string_view>

#include "vector_ops.h"

namespace tarvik {

VectorLevel BestVectorLevel() {
#if TARVIK_X86_VECTORS
  static const VectorLevel best =
      __builtin_cpu_supports("avx2") ? VectorLevel::kAvx2 : VectorLevel::kSse2;
  return best;
#else
  return VectorLevel::kScalar;
#endif
}

VectorLevel UseVectorLevel(VectorLevel level) {
  // Relies on the enumerators standing from narrowest to widest: kAvx2 asked of an SSE2-only
  // processor becomes kSse2.
  if (level > BestVectorLevel()) level = BestVectorLevel();
  vector_level_detail::current.store(static_cast<int>(level), std::memory_order_relaxed);
  return level;
}

namespace vector_level_detail {

VectorLevel FirstUse() {
  // An unset or unrecognised name leaves this value, which UseVectorLevel lowers to what the
  // processor runs.
  VectorLevel level = VectorLevel::kAvx2;
  if (const char* asked = std::getenv("TARVIK_VECTORS"); asked != nullptr) {
    const std::string_view name = asked;
    if (name == "scalar") level = VectorLevel::kScalar;
    if (name == "sse2") level = VectorLevel::kSse2;
  }
  return UseVectorLevel(level);
}

}  // namespace vector_level_detail

}  // namespace tarvik
