// Checks CleanLine, CompressLines and the refusal scan against plain, slow versions written
// straight from the rules (PlainCleanLine, PlainCompress, which take the line ends and the
// comments from line_rules.h): every input is taken once as one line and once as a whole
// page, on every kind of vector instructions the processor runs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chunk_compressor.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "refusal_scan.h"
#include "testing.h"
#include "vector_level.h"

namespace {

std::string_view WithoutMark(std::string_view page) {
  if (page.starts_with("\xEF\xBB\xBF")) page.remove_prefix(3);
  return page;
}

// CleanAndJoinLines on the page cut after every k-th line break byte, k taken from the page.
std::string JoinCutAtBreaks(std::string_view page) {
  page = WithoutMark(page);
  const std::size_t every = 1 + page.size() % 3;
  std::string text;
  std::size_t breaks = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= page.size(); ++i) {
    const bool cut = i == page.size() || (tarvik::IsLineBreak(page[i]) && ++breaks % every == 0);
    if (!cut) continue;
    const std::string_view lines = page.substr(from, i + 1 - from);
    std::string out(tarvik::JoinedRoom(lines.size()), '\0');
    out.resize(tarvik::CleanAndJoinLines(lines, out.data(), !text.empty()));
    text += out;
    from = i + 1;
  }
  return text;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string reference_line = tarvik::PlainCleanLine(input);
  std::size_t reference_lines = 0;
  tarvik::ForEachLine(WithoutMark(input), [&](std::string_view) { ++reference_lines; });
  const std::string reference_text = tarvik::PlainCompress(WithoutMark(input));
  const tarvik::RefusalMarks reference_marks = {input.find("startit()") != std::string_view::npos,
                                                input.find("<!--QOR-->") != std::string_view::npos};
  for (const tarvik::VectorLevel level :
       {tarvik::VectorLevel::kScalar, tarvik::VectorLevel::kSse2, tarvik::VectorLevel::kAvx2}) {
    if (tarvik::UseVectorLevel(level) != level) continue;
    Check(tarvik::CleanLine(input) == reference_line, "CleanLine");
    Check(tarvik::ScanRefusalMarks(input) == reference_marks, "ScanRefusalMarks");

    tarvik::LineBuffer lines;
    Load(lines, std::string(input));
    Check(tarvik::CountLines(lines.Text()) == reference_lines, "line count");
    Check(tarvik::CompressLines(lines) == reference_text, "CompressLines");
    Check(JoinCutAtBreaks(input) == reference_text, "CleanAndJoinLines");
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      std::string text;
      tarvik::CleanLongLine(input, chunk, [&](std::string_view bytes) { text += bytes; });
      Check(text == reference_line, "CleanLongLine");
    }

    // Small chunks reach the cuts, the threads and the lines cleaned as they are read.
    for (const std::size_t chunk : {std::size_t{5}, std::size_t{64}}) {
      for (const unsigned threads : {1u, 3u}) {
        std::string text;
        tarvik::CompressTextInChunksOf(chunk, lines.Text(), threads,
                                       [&](std::string_view bytes) { text += bytes; });
        Check(text == reference_text, "CompressText in small chunks");
      }
    }
  }
  return 0;
}
