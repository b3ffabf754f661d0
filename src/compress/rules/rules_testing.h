#pragma once

// The joining cut into small chunks, for tests, the fuzz targets and the benchmarks (see
// testing.h, which gathers every such way into the engine).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "chunk_compressor.h"

namespace tarvik {

// CompressText cut into chunks of `chunk` bytes instead of kChunk, with threads from
// four chunks and lines longer than four chunks cleaned as they are read: every way of
// cutting a page is reached with small ones.
std::uint64_t CompressTextInChunksOf(std::size_t chunk, std::string_view text, unsigned threads,
                                     const std::function<void(std::string_view)>& write,
                                     const AfterChunk* after_chunk = nullptr);

}  // namespace tarvik
