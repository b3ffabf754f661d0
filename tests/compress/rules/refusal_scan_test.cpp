/*
 * Checks that ScanRefusalMarks finds two literals, the Ravelcode mark and the compressor's marker,
 * and reports them in separate flags. Filler supplies text that holds neither, and the tests plant
 * the literals at chosen offsets in it. The first two tests repeat their pages at the levels that
 * Levels gives and set kAvx2 again at the end, since a level stays in force after the call that
 * sets it. The last test hands the page to worker pools of several sizes.
 */
#include "refusal_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_compressor.h"
#include "page_run.h"
#include "vector_level.h"
#include "vector_levels.h"

namespace tarvik {
namespace {

using testing::Levels;

// Repeats a 33-byte line of near misses, such as a comment's opening and the marker's letters
// standing apart, so that finding a part of a literal is not enough. The cut may fall inside a
// line: 100 bytes are three lines and a "<".
std::string Filler(std::size_t size) {
  std::string filler;
  while (filler.size() < size) filler += "<p>stars it <!-- (x) --> QOR</p>\n";
  filler.resize(size);
  return filler;
}

TEST(RefusalScanTest, FindsEachLiteralWhereverItStands) {
  const std::string ravel(kRavelcodeMark);
  const std::string marker(kMarker);
  struct Case {
    const char* name;
    std::string page;
    RefusalMarks marks;
  };
  // The flags stand in the order ravelcoded, compressed.
  const std::vector<Case> cases = {
      {"empty page", "", {}},
      {"neither", Filler(300), {}},
      {"ravelcoded at the start", ravel + Filler(200), {true, false}},
      {"marker at the start", marker + Filler(200), {false, true}},
      {"ravelcoded at the very end", Filler(200) + ravel, {true, false}},
      {"marker at the very end", Filler(200) + marker, {false, true}},
      {"both", Filler(100) + marker + Filler(100) + ravel, {true, true}},
      {"page is the literal", ravel, {true, false}},
      {"partial literals at the end",
       Filler(100) + "startit(" + Filler(3) + "<!--QOR--",
       {false, false}},
      {"literal cut at the end", Filler(100) + "<!--QOR--", {false, false}},
      {"case matters", Filler(50) + "StartIt()<!--qor-->", {false, false}},
      {"a line break inside is no literal", "start\nit()<!--QOR\r\n-->", {false, false}},
      {"short page", "a<!--QOR-->", {false, true}},
  };
  for (VectorLevel level : Levels()) {
    UseVectorLevel(level);
    for (const Case& c : cases) {
      EXPECT_EQ(ScanRefusalMarks(c.page), c.marks)
          << c.name << ", level " << static_cast<int>(level);
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

// Each literal at every offset across the first few 8-, 16- and 32-byte blocks and the
// page's end, where a scan changes from blocks to its last bytes.
TEST(RefusalScanTest, FindsLiteralsAcrossBlockEdges) {
  for (VectorLevel level : Levels()) {
    UseVectorLevel(level);
    for (std::string_view literal : {kRavelcodeMark, kMarker}) {
      for (std::size_t size : {std::size_t{20}, std::size_t{47}, std::size_t{100}}) {
        // The bound lets the literal end with the page: a 10-byte marker in 20 bytes is tried at
        // offsets 0 to 10.
        for (std::size_t at = 0; at + literal.size() <= size; ++at) {
          std::string page = Filler(size);
          page.replace(at, literal.size(), literal);
          const RefusalMarks marks = ScanRefusalMarks(page);
          EXPECT_EQ(literal == kMarker ? marks.compressed : marks.ravelcoded, true)
              << literal << " at " << at << " of " << size << ", level " << static_cast<int>(level);
        }
      }
    }
  }
  UseVectorLevel(VectorLevel::kAvx2);
}

// With threads the page is cut into equal parts: a literal is put across every cut.
TEST(RefusalScanTest, SplitPageFindsLiteralsAcrossTheCuts) {
  const std::size_t size = kShareFrom + 12345;
  const std::string plain = Filler(size);
  WorkerPool four(4);
  EXPECT_EQ(ScanRefusalMarks(plain, four), RefusalMarks{});
  for (unsigned threads : {2u, 3u, 4u}) {
    WorkerPool pool(threads);
    for (std::size_t part = 1; part < threads; ++part) {
      for (std::size_t back : {std::size_t{1}, std::size_t{5}, std::size_t{9}}) {
        // The division comes first and rounds down: 10 bytes on 3 threads would be cut at 3 and 6.
        const std::size_t cut = size / threads * part;
        std::string page = plain;
        // The marker has 10 bytes, so 1, 5 or 9 of them lie before the cut and the rest after it.
        // Equal lengths are swapped, so the page keeps its size and its cuts.
        page.replace(cut - back, kMarker.size(), kMarker);
        // Without the outer parentheses the macro would take the comma between the braces as one
        // between its arguments.
        EXPECT_EQ(ScanRefusalMarks(page, pool), (RefusalMarks{false, true}))
            << threads << " threads, marker " << back << " before cut " << part;
        page = plain;
        page.replace(cut - back, kRavelcodeMark.size(), kRavelcodeMark);
        EXPECT_EQ(ScanRefusalMarks(page, pool), (RefusalMarks{true, false}))
            << threads << " threads, ravelcode " << back << " before cut " << part;
      }
    }
  }
  // The literals lie in the first and the last eighth of the page, so what is found in different
  // parts must be combined.
  std::string both = plain;
  both.replace(10, kMarker.size(), kMarker);
  both.replace(size - kRavelcodeMark.size(), kRavelcodeMark.size(), kRavelcodeMark);
  WorkerPool eight(8);
  EXPECT_EQ(ScanRefusalMarks(both, eight), (RefusalMarks{true, true}));
}

}  // namespace
}  // namespace tarvik
