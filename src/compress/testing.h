#pragma once

// Ways into the engine that only tests, the fuzz targets and the benchmarks take: loading a
// page from memory, reading lines one by one, cutting a page into small chunks and parts, and
// the plain forms of the line rules that the fast ones are held to. The program never
// includes this header.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "careful.h"
#include "chunk_compressor.h"
#include "line_buffer.h"
#include "line_rules.h"
#include "page_analysis.h"

namespace tarvik {

// Replaces the content of `lines` by a copy of `page`.
void Load(LineBuffer& lines, std::string_view page);

// Whether `literal` (which holds no line break) stands on one of the lines.
bool Contains(const LineBuffer& lines, std::string_view literal);

// Line i without its break, found by walking the whole page. The view lasts until the
// buffer is changed.
std::string_view Line(const LineBuffer& lines, std::size_t i);

// Cleans every line of `lines` in order and returns the joined, compressed text, as
// CompressText gives it on one thread. A page whose lines all clean to nothing gives "".
std::string CompressLines(const LineBuffer& lines);

// The whole page compressed by the careful rules, its mark taken off as the line buffer
// takes it off.
std::string CompressCarefully(std::string_view page);

// CleanLine written plainly from its rules: RemoveComments, then every tab goes, then the
// bytes of code 32 and below at both ends.
std::string PlainCleanLine(std::string_view line);

// The compressed text of `text` (a page without its UTF-8 mark) by the plain rules, line by
// line: ForEachLine, PlainCleanLine and JoinLine.
std::string PlainCompress(std::string_view text);

// CompressText cut into chunks of `chunk` bytes instead of a megabyte, with threads from
// four chunks and lines longer than four chunks cleaned as they are read: every way of
// cutting a page is reached with small ones.
std::uint64_t CompressTextInChunksOf(std::size_t chunk, std::string_view text, unsigned threads,
                                     const std::function<void(std::string_view)>& write,
                                     const AfterChunk* after_chunk = nullptr);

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
