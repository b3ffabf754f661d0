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
#include "html_testing.h"
#include "line_buffer.h"
#include "line_rules.h"
#include "page_analysis.h"
#include "rules_testing.h"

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
std::string CompressCarefully(std::string_view page, const LinkedSheets& linked = {});

// CleanLine written plainly from its rules: RemoveComments, then every tab goes, then the
// bytes of code 32 and below at both ends.
std::string PlainCleanLine(std::string_view line);

// The compressed text of `text` (a page without its UTF-8 mark) by the plain rules, line by
// line: ForEachLine, PlainCleanLine and JoinLine.
std::string PlainCompress(std::string_view text);

}  // namespace tarvik
