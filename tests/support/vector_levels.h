#pragma once

#include <vector>

#include "vector_level.h"

namespace tarvik::testing {

// Every kind of instructions this processor runs, so that each is checked; the widest is in
// use again afterwards.
inline std::vector<VectorLevel> Levels() {
  std::vector<VectorLevel> levels;
  for (VectorLevel level : {VectorLevel::kScalar, VectorLevel::kSse2, VectorLevel::kAvx2}) {
    if (UseVectorLevel(level) == level) levels.push_back(level);
  }
  UseVectorLevel(VectorLevel::kAvx2);
  return levels;
}

}  // namespace tarvik::testing
