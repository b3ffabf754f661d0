/*
 * Runs small pages through careful compression and page analysis, and compares the exact output
 * and warnings with expected text to pin down which elements CSS makes preformatted. A page's own
 * CSS comes first, in a table of cases. Linked sheets follow, read from a temporary folder that
 * the fixture builds before a test and removes after it. The last test takes its sheets from a map
 * in memory instead, through a loader handed to StylesheetFiles, so that it can count the loads
 * and reach the limits on sheets and import depth.
 */
#include "css_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "careful.h"
#include "page_analysis.h"
#include "stylesheet_files.h"
#include "testing.h"
#include "worker_pool.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::string Describe(const std::vector<PageWarning>& warnings) {
  std::string text;
  for (const PageWarning& warning : warnings) {
    text += std::to_string(static_cast<int>(warning.kind)) + ":" + std::to_string(warning.count) +
            "@" + std::to_string(warning.first_line) + " ";
  }
  return text;
}
// Goes through Describe, so the expected text follows the enumerator if its number changes.
std::string Css(std::size_t count, std::size_t line) {
  return Describe({{WarningKind::kCssPreformatted, count, line}});
}
std::string Unread(std::size_t count, std::size_t line) {
  return Describe({{WarningKind::kCssUnreadSelector, count, line}});
}

// In "nesting counted" the inner end tag must not end the marked div: the break before " c" is
// still kept, while the breaks before d and e, after the outer end tag, become blanks.
struct CssCase {
  const char* name;
  std::string page;
  std::string careful;   // what careful mode makes of it
  // Counts elements, not lost breaks, and gives the line of the first one's start tag. It can be
  // empty although careful mode keeps a break: a break just before the end tag is kept in the
  // output, yet the default rules lose nothing by it.
  std::string warnings;  // of the default rules
};

// Each page's CSS makes an element preformatted that careful mode kept no line of before.
const std::vector<CssCase> kCases = {
    {"style attribute on a <dt>", "<dl>\n<dt style=\"white-space:pre\">a\n  b</dt>\n</dl>",
     "<!--QOR--><dl> <dt style=\"white-space:pre\">a\n  b</dt> </dl>", Css(1, 2)},
    {"class in a <style>, in another case",
     "<style>.Sig { white-space: pre-wrap }</style>\n<div class=\"x sig\">f(a,\n  b)</div>\n<p>\nz",
     "<!--QOR--><style>.Sig { white-space: pre-wrap }</style> <div class=\"x sig\">f(a,\n  "
     "b)</div> <p> z",
     Css(1, 2)},
    {"id and type in @media",
     "<style>@media screen { #Code { white-space: pre } dt { white-space: pre-line } }</style>\n"
     "<p id=code>a\n b</p>\n<DT>c\n d</DT>",
     "<!--QOR--><style>@media screen { #Code { white-space: pre } dt { white-space: pre-line } "
     "}</style> <p id=code>a\n b</p> <DT>c\n d</DT>",
     Css(2, 2)},
    {"nesting counted",
     "<style>.x{white-space:pre}</style>\n<div class=x><div>a\n</div>b\n c</div>\nd\ne",
     "<!--QOR--><style>.x{white-space:pre}</style> <div class=x><div>a\n</div>b\n c</div> d e",
     Css(1, 2)},
    {"omitted end tag ends at the parent's end",
     "<style>li.x{white-space:pre}</style>\n<ul><li class=x>a\n b<li>c\n</ul>\nd\ne",
     "<!--QOR--><style>li.x{white-space:pre}</style> <ul><li class=x>a\n b<li>c\n</ul> d e",
     Css(1, 2)},
    {"a stray end tag closes nothing",
     "<style>.x{white-space:pre}</style>\n<div class=x>a\n</b>b\n c</div>\nd",
     "<!--QOR--><style>.x{white-space:pre}</style> <div class=x>a\n</b>b\n c</div> d", Css(1, 2)},
    {"a trailing line break loses nothing",
     "<style>.x{white-space:pre}</style>\n<p class=x>a b\n</p>\nc",
     "<!--QOR--><style>.x{white-space:pre}</style> <p class=x>a b\n</p> c", ""},
    {"pre.x marks every .x", "<style>pre.x{white-space:pre-wrap}</style>\n<div class=x>a\n b</div>",
     "<!--QOR--><style>pre.x{white-space:pre-wrap}</style> <div class=x>a\n b</div>", Css(1, 2)},
    {"pre itself needs no mark", "<style>pre { white-space: pre-wrap }</style>\n<p>a\n b</p>",
     "<!--QOR--><style>pre { white-space: pre-wrap }</style> <p>a b</p>", ""},
    {"an unread selector marks nothing and warns",
     "<p>x</p>\n<style>\n* { white-space: pre } [data-x], .y { white-space: pre }\n</style>\n<p "
     "class=z>a\n b</p>",
     "<!--QOR--><p>x</p> <style>\n* { white-space: pre } [data-x], .y { white-space: pre "
     "}\n</style> <p class=z>a b</p>",
     Unread(2, 2)},
    {"nowrap keeps nothing", "<style>.x{white-space:nowrap}</style>\n<p class=x>a\n b</p>",
     "<!--QOR--><style>.x{white-space:nowrap}</style> <p class=x>a b</p>", ""},
    {"CSS in a comment counts for nothing",
     "<!-- <style>.x{white-space:pre}</style> -->\n<p class=x>a\n b</p>",
     "<!--QOR--><p class=x>a b</p>", ""},
    {"tabs kept as well", "<p style='white-space: break-spaces'>a\tb</p>\nc",
     "<!--QOR--><p style='white-space: break-spaces'>a\tb</p> c",
     Describe({{WarningKind::kTab, 1, 1}, {WarningKind::kCssPreformatted, 1, 1}})},
};

TEST(CssMarksTest, CarefulModeKeepsTheLinesOfWhatCssMakesPreformatted) {
  for (const CssCase& c : kCases) {
    EXPECT_EQ(CompressCarefully(c.page), c.careful) << c.name;
    EXPECT_EQ(Describe(AnalysePage(c.page)), c.warnings) << c.name;
  }
}

// The warnings can be had in two ways, from CarefulWarnings alone or through the last argument of
// CompressCarefully, and both must say the same.
TEST(CssMarksTest, CarefulModeTellsOfTheSelectorsItCannotRead) {
  const std::string page = "<p>\n<style>:is(.a) { white-space: pre }</style>";
  EXPECT_EQ(Describe(CarefulWarnings(page, {})), Unread(1, 2));
  std::vector<PageWarning> warnings;
  // The callback drops the compressed text, since only the collected warnings are compared.
  CompressCarefully(
      page, [](std::string_view) {}, nullptr, {}, &warnings);
  EXPECT_EQ(Describe(warnings), Unread(1, 2));
  // A selector that can be read is no reason to warn here, because careful mode keeps the lines it
  // marks.
  EXPECT_TRUE(CarefulWarnings("<style>.a { white-space: pre }</style>", {}).empty());
}

class LinkedSheetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("css_marks_test." + std::to_string(getpid()));
    fs::create_directories(folder_ / "css");
  }
  void TearDown() override { fs::remove_all(folder_); }
  void Write(const std::string& name, const std::string& text) {
    // The unnamed stream closes at the end of the statement, so the sheet is complete on disk
    // before anything reads it.
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  fs::path folder_;
};

TEST_F(LinkedSheetsTest, ReadsLocalSheetsAndTheirImportsAndNothingElse) {
  // The two sheets import each other, so reading must stop at the cycle. "more.css" is found next
  // to main.css in css, not in the page's folder.
  Write("css/main.css", "@import url(\"more.css\"); .sig { white-space: pre-wrap }");
  Write("css/more.css", "@import \"main.css\"; #code { white-space: pre }");
  // Opening a FIFO for reading blocks until a writer comes, and none does here: if the link to it
  // were opened like a plain file, the test would hang.
  ASSERT_EQ(::mkfifo((folder_ / "css/fifo.css").c_str(), 0600), 0);
  const std::string page =
      "<link rel=\"Alternate StyleSheet\" href=\"css/main.css?v=3#top\">\n"
      "<link rel=stylesheet href=\"css/fifo.css\">\n"
      "<link rel=stylesheet href=\"css/missing.css\">\n"
      "<link rel=stylesheet href=\"css\">\n"
      "<link rel=icon href=\"css/other.css\">\n"
      "<div class=sig>a\n b</div>\n<p id=code>c\n d</p>\n<p class=other>e\n f</p>";
  // This sheet exists and would keep the lines of the last paragraph. They are joined because the
  // link to it has rel=icon, not because the file is missing.
  Write("css/other.css", ".other { white-space: pre }");
  StylesheetFiles files;
  const LinkedSheets linked{folder_.string(), &files};
  EXPECT_EQ(CompressCarefully(page, linked),
            "<!--QOR--><link rel=\"Alternate StyleSheet\" href=\"css/main.css?v=3#top\"> <link "
            "rel=stylesheet href=\"css/fifo.css\"> <link rel=stylesheet href=\"css/missing.css\"> "
            "<link rel=stylesheet href=\"css\"> <link rel=icon href=\"css/other.css\"> <div "
            "class=sig>a\n b</div> <p id=code>c\n d</p> <p class=other>e f</p>");
  WorkerPool pool(2);
  EXPECT_EQ(Describe(AnalysePage(page, pool, linked)), Css(2, 6));
  // Without the folder, only the page's own CSS counts.
  EXPECT_EQ(Describe(AnalysePage(page)), "");
}

TEST_F(LinkedSheetsTest, StopsAtCyclesAndAtTheirBounds) {
  std::map<std::string, std::string> sheets;
  // A chain of imports deeper than is followed, each sheet marking a class of its own.
  for (std::size_t i = 0; i <= kMostImportDepth + 1; ++i) {
    // Sheet 0 imports "1.css", which resolves to d/1.css beside it, and so on down. Class c
    // followed by a number thus tells how deep the reading went.
    sheets["d/" + std::to_string(i) + ".css"] = "@import '" + std::to_string(i + 1) + ".css'; .c" +
                                                std::to_string(i) + " { white-space: pre }";
  }
  // More sheets linked than are read.
  std::string page;
  for (std::size_t i = 0; i < kMostSheets + 8; ++i) {
    // Each of these imports itself, a cycle of one sheet, which must neither loop nor use up the
    // limit on sheets twice.
    sheets["w/" + std::to_string(i) + ".css"] =
        "@import '" + std::to_string(i) + ".css'; .w" + std::to_string(i) + "{white-space:pre}";
    page += "<link rel=stylesheet href=w/" + std::to_string(i) + ".css>\n";
  }
  page += "<link rel=stylesheet href=d/0.css>\n";
  // Atomic because the loader may be called from several threads at once further down.
  std::atomic<int> loads{0};
  StylesheetFiles files([&](const std::string& path) -> std::optional<std::string> {
    ++loads;
    const auto found = sheets.find(path);
    if (found == sheets.end()) return std::nullopt;
    return found->second;
  });
  std::vector<CssSource> sources;
  // The page holds nothing but link tags, and no attribute contains an angle bracket, so each "<"
  // up to the next ">" is one source.
  for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    const std::size_t end = page.find('>', at) + 1;
    sources.push_back({CssSource::kLink, at, end, end});
  }
  // With an empty folder the hrefs resolve to the map's keys as they stand, such as "w/0.css".
  const CssMarks marks = ReadPageCss(page, sources, {"", &files});
  EXPECT_EQ(marks.classes.size(), kMostSheets);
  EXPECT_EQ(marks.classes.count("w0"), 1u);
  EXPECT_EQ(marks.classes.count("w" + std::to_string(kMostSheets)), 0u);
  EXPECT_EQ(marks.classes.count("c0"), 0u);  // the 65th sheet of the page

  // The chain's link is the last one. Read alone it is within the limit on sheets, so only the
  // import depth can stop it.
  std::vector<CssSource> deep = {sources.back()};
  const CssMarks chain = ReadPageCss(page, deep, {"", &files});
  EXPECT_EQ(chain.classes.count("c" + std::to_string(kMostImportDepth)), 1u);
  EXPECT_EQ(chain.classes.count("c" + std::to_string(kMostImportDepth + 1)), 0u);
  // Each sheet was loaded once, for both pages, and by threads asking at once.
  const int loaded = loads;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { ReadPageCss(page, sources, {"", &files}); });
  for (std::thread& thread : threads) thread.join();
  // Four more readings of the same page must be served from what StylesheetFiles already holds,
  // without a single new load.
  EXPECT_EQ(loads, loaded);
}

}  // namespace
}  // namespace tarvik
