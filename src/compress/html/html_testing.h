#pragma once

// The page analysis in small parts, and the blocks it finds, for tests, the fuzz targets and
// the benchmarks (see testing.h, which gathers every such way into the engine).

#include <cstddef>
#include <string_view>
#include <vector>

#include "page_analysis.h"

namespace tarvik {

// The growing analysis in parts of about `part` bytes as it grows and of at least
// `least_part` at the end, cut into pieces of about `piece`. With a pool of one thread, or
// one busy elsewhere, Finish does it all.
class GrowingPageAnalysisInParts : public GrowingPageAnalysis {
 public:
  GrowingPageAnalysisInParts(WorkerPool& pool, std::size_t part, std::size_t piece,
                             std::size_t least_part)
      : GrowingPageAnalysis(pool, part, piece, least_part) {}
};

// Every element whose content the rules treat apart, in the order of their start tags,
// nested <pre> and <listing> included, as the analysis sees them.
std::vector<BlockSpan> FindBlocks(std::string_view page);

}  // namespace tarvik
