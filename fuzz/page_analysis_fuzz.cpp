// Checks the page scanner on any bytes: the blocks it finds are where gumbo, a real HTML
// parser, finds them on every page where the two must agree; the analysis keeps its
// counts and lines within the page; careful mode keeps the blocks and the lines of
// template literals, and gives the default text wherever it has nothing to keep; scanned
// in parts on several threads, and while it comes in, the analysis finds the same; careful
// mode keeps byte for byte every element that the CSS analysis marks, with sheets linked
// and imported from memory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "careful.h"
#include "css_marks.h"
#include "gumbo_blocks.h"
#include "line_buffer.h"
#include "line_compressor.h"
#include "line_rules.h"
#include "page_analysis.h"
#include "script_joining.h"
#include "stylesheet_files.h"
#include "testing.h"
#include "worker_pool.h"

namespace {

void Check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s %s\n", what, detail.c_str());
    std::abort();
  }
}

// Whether careful mode has anything to do differently on the page: a block it keeps, a
// tab it turns into a blank or a comment it keeps, or an element its CSS marks.
bool NothingToKeep(std::string_view page, bool marked) {
  if (marked || !tarvik::FindBlocks(page).empty()) return false;
  if (page.find('\t') != std::string_view::npos) return false;
  for (std::size_t at = page.find("<!--"); at != std::string_view::npos;
       at = page.find("<!--", at + 1)) {
    const char next = at + 4 < page.size() ? page[at + 4] : '\0';
    if (next == '#' || next == '[') return false;
  }
  return true;
}

// The bytes of a line, CR LF and CR as LF, as careful mode joins kept lines.
std::string WithLineFeeds(std::string_view bytes, bool at_end) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i] == '\r' ? '\n' : bytes[i];
  }
  // A break at the page's very end opens no line.
  if (at_end && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The page, then two sheets that it may link or import as a.css and b.css, each after two
  // NULs.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  std::string_view rest = input;
  for (std::size_t cut; parts.size() < 2 &&
                        (cut = rest.find(std::string_view("\0\0", 2))) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, cut));
    rest = rest.substr(cut + 2);
  }
  parts.push_back(rest);
  const std::string_view page = parts[0];
  size = page.size();
  tarvik::StylesheetFiles files([&](const std::string& path) -> std::optional<std::string> {
    if (path == "a.css" && parts.size() > 1) return std::string(parts[1]);
    if (path == "b.css" && parts.size() > 2) return std::string(parts[2]);
    return std::nullopt;
  });
  const tarvik::LinkedSheets linked{"", &files};

  std::size_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) {
    lines += page[i] == '\n' || (page[i] == '\r' && (i + 1 == size || page[i + 1] != '\n'));
  }
  tarvik::WorkerPool pool(3);
  std::string warnings;
  for (const tarvik::PageWarning& warning : tarvik::AnalysePage(page, pool, linked)) {
    Check(warning.count > 0 && warning.first_line >= 1 && warning.first_line <= lines, "warning",
          tarvik::WarningText(warning));
    warnings += tarvik::WarningText(warning) + "\n";
  }
  // Scanned in parts on several threads, the page must give the very same warnings.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  std::string in_parts;
  tarvik::GrowingPageAnalysisInParts pieces(pool, static_cast<std::size_t>(-1), piece, 1);
  for (const tarvik::PageWarning& warning : pieces.Finish(page, linked)) {
    in_parts += tarvik::WarningText(warning) + "\n";
  }
  Check(in_parts == warnings, "warnings in parts", in_parts + "instead of\n" + warnings);
  // And so must the page handed over while it comes in, as from a pipe.
  tarvik::GrowingPageAnalysisInParts growing(pool, size < 2 ? 1 : 1 + data[1] % 128, piece, 8);
  const std::size_t step = size < 3 ? 1 : 1 + data[2] % 32;
  for (std::size_t so_far = 0; so_far < size; so_far += step) growing.Grow(page.substr(0, so_far));
  std::string grown;
  for (const tarvik::PageWarning& warning : growing.Finish(page, linked)) {
    grown += tarvik::WarningText(warning) + "\n";
  }
  Check(grown == warnings, "warnings while it comes in", grown + "instead of\n" + warnings);

  std::size_t last_start = 0;
  for (const tarvik::BlockSpan& block : tarvik::FindBlocks(page)) {
    Check(block.start >= last_start && block.start < block.end && block.end <= size &&
              page[block.start] == '<',
          "block span");
    last_start = block.start;
  }
  if (tarvik::testing::MustAgreeWithGumbo(page)) {
    const std::string difference = tarvik::testing::CompareWithGumbo(page);
    Check(difference.empty(), "gumbo", difference);
  }

  const std::string careful = tarvik::CompressCarefully(page, linked);
  Check(careful.empty() || careful.starts_with(tarvik::kMarker), "careful marker");
  // Careful mode scans line by line, the analysis the page whole: the blocks the one
  // finds, the other keeps, their line breaks as LF.
  for (const tarvik::BlockSpan& block : tarvik::FindBlocks(page)) {
    if (block.kind == tarvik::BlockKind::kScript &&
        tarvik::IsJavaScriptTag(page.substr(block.start, block.body - block.start))) {
      // A line break in a template literal's text stays, and so do the lines around it.
      const std::string_view script = page.substr(block.body, block.end - block.body);
      for (std::size_t end : tarvik::TemplateLineEnds(script)) {
        end += block.body;
        const std::size_t begin = page.find_last_of("\r\n", end - 1) + 1;
        const std::size_t next = tarvik::NextLine(page, end);
        const std::size_t after = tarvik::FindLineEnd(page, next);
        // A break at the page's very end opens no line.
        const std::string lines =
            std::string(page.substr(begin, end - begin)) +
            (next == size ? "" : "\n" + std::string(page.substr(next, after - next)));
        Check(careful.find(lines) != std::string::npos, "careful lost a template literal", lines);
      }
    }
    if (block.kind == tarvik::BlockKind::kScript || block.kind == tarvik::BlockKind::kStyle) {
      continue;
    }
    const std::string content =
        WithLineFeeds(page.substr(block.body, block.end - block.body), block.end == size);
    Check(careful.find(content) != std::string::npos, "careful lost a block", content);
  }
  // And every element the CSS marks, from its start tag to its end tag.
  const std::vector<tarvik::MarkedElement> marked = tarvik::FindMarkedElements(
      page, tarvik::ReadPageCss(page, tarvik::FindCssSources(page), linked));
  for (const tarvik::MarkedElement& element : marked) {
    Check(element.start < element.body && element.body <= element.end && element.end <= size &&
              page[element.start] == '<',
          "marked element");
    const std::string content =
        WithLineFeeds(page.substr(element.start, element.end - element.start), element.end == size);
    Check(careful.find(content) != std::string::npos, "careful lost a marked element", content);
  }
  if (NothingToKeep(page, !marked.empty())) {
    tarvik::LineBuffer buffer;
    Load(buffer, page);
    Check(careful == tarvik::CompressLines(buffer), "careful differs from the default");
  }
  return 0;
}
