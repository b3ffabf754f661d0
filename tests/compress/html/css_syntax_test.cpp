/*
 * Checks the CSS reader against an outside reference and against tables of expected results. The
 * first test writes the crafted sheets to a temporary folder, adds the style sheets found under
 * /usr/share/doc, runs a Python script once over the lot and compares its printed lines with
 * ReadSheet's result in the same format. The other tests need no files: they cover the targets
 * taken from a selector, the declarations that keep line breaks, and the path that a link's href
 * leads to.
 */
#include "css_syntax.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stylesheet_files.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Sheets that reach each corner of the syntax; rows are files the reference reads too.
const std::vector<std::pair<const char*, std::string>> kCraftedSheets = {
    {"comments, escapes and blanks",
     "/* c */ .a\\:b  >  p, div#sig{white-space:pre-wrap} .x/**/y{WHITE-SPACE : PRE }"},
    {"imports in their three forms",
     "@import url(a.css); @import \"b.css\" screen; @import url( \"c.css\" ); "
     "@import url(d\\29 .css); p{} @import \"late.css\";"},
    {"grouping rules",
     "@media screen { .m { white-space: pre-line } @supports (display:grid) { .s { "
     "white-space-collapse: preserve } } } @layer x { .l{white-space:break-spaces} } "
     "@container (min-width: 1px) { .c { white-space: preserve nowrap } }"},
    {"nesting",
     ".p { color: red; .q { white-space: pre } &.r { white-space: pre } & { white-space: "
     "pre-wrap } a:hover { white-space: pre } @media print { white-space: pre; .t { color: "
     "blue } } }"},
    {"braces in strings, a bad string",
     "a[title=\"x{y}\"] { white-space: pre }\n.b { content: \"unterminated\n; white-space: pre "
     "}\n.c { white-space: pre }"},
    {"urls, a bad url, var()",
     ".u { background: url(a b.png); white-space: pre } .v { background: url( x.png ) } "
     ".w{white-space:nowrap} .z{white-space: var(--ws)}"},
    {"CDO and CDC, at-rules whose blocks hold no rules",
     "<!-- .cdo { white-space: pre } --> @font-face { white-space: pre } @keyframes k { from "
     "{ white-space: pre } } .after{}"},
    {"selectors the matcher cannot read",
     ":is(.a, .b) { white-space: pre } * { white-space: pre } [data-x] { white-space: pre } "
     "::before{white-space:pre} .\\31 23 { white-space: pre } .a\\,b{white-space:pre}"},
    {"important, custom properties, a declaration without colon, the end inside a block",
     ".e { white-space: pre !important } .f { --custom: { white-space: pre }; } .g { "
     "white-space pre; } .h { white-space: pre"},
    {"hashes, escaped blanks, numbers, a string value",
     "#\\66 oo .bar\\ baz, #Abc-D_e, .x .y .z > .w ~ li + td { white-space: pre } .n{ "
     "white-space:\"pre\" } .num { width: 1.5em; margin: -.5e3px 10% }"},
    {"stray closing brackets",
     ") stray { white-space: pre } } .after-brace { white-space: pre } ] .sq { white-space: "
     "pre }"},
    {"CR LF, CR and FF as line breaks, a line continued in a string",
     ".crlf\r\n{\r\n white-space:\r\n pre\r\n}\f.ff{white-space:pre}\r.cr{white-space:pre} "
     ".str{content:\"a\\\r\nb\"}"},
    {"UTF-8 names, an at-rule in capitals",
     ".\\\xc3\x89 { white-space: pre } .\xc3\xa9-\xc3\xbc { white-space: pre } @MEDIA all { "
     ".upper { white-space: pre } } @import \"after-rules.css\";"},
    {"deep nesting, the end inside nested blocks",
     ".outer { .mid { .inner & { white-space: pre } } } .dangling { .x { white-space: pre"},
};

// Two digits for each byte. Selectors and URLs can hold blanks and line breaks, which would split
// the line-based format if they were printed as they are.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a byte such as 0xc3 in a signed char would be negative and c >> 4 would
  // index before the digits.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// What the reference script prints for a sheet, as ReadSheet gives it.
std::string Described(const css::Sheet& sheet) {
  // A rule with selector .a that keeps breaks gives "R 1 2e61", and an import of b gives "I 62".
  // The imports follow the rules even though they stand first in a sheet, so the script has to
  // print them in that order too.
  std::string text;
  for (const css::StyleRule& rule : sheet.rules) {
    text += "R " + std::to_string(rule.keeps_breaks ? 1 : 0) + " " + Hex(rule.selector) + "\n";
  }
  for (const std::string& url : sheet.imports) text += "I " + Hex(url) + "\n";
  return text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Makes one shell word of a path. Nothing is special between single quotes but the quote itself,
// so that one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST(CssSyntaxTest, ReadsRulesAndImportsAsTinycss2) {
  const fs::path folder =
      fs::temp_directory_path() / ("css_syntax_test." + std::to_string(getpid()));
  fs::create_directories(folder);
  std::vector<std::string> paths;
  std::map<std::string, std::string> names;
  // The crafted sheets go to disk because the script takes paths. Their names are kept by path, to
  // label a failure with the case and not with a number.
  for (std::size_t i = 0; i < kCraftedSheets.size(); ++i) {
    const std::string path = (folder / (std::to_string(i) + ".css")).string();
    std::ofstream(path, std::ios::binary) << kCraftedSheets[i].second;
    paths.push_back(path);
    names[path] = kCraftedSheets[i].first;
  }
  std::error_code error;
  // With the error code passed in, a missing or unreadable folder ends the loop instead of
  // throwing. The installed sheets add to the crafted ones, and the test runs without them.
  for (fs::recursive_directory_iterator it("/usr/share/doc", error), end; it != end;
       it.increment(error)) {
    if (it->path().extension() == ".css" && it->is_regular_file(error)) {
      paths.push_back(it->path().string());
    }
  }
  // Debian's python3, which holds python3-tinycss2, whatever python3 comes first in PATH.
  std::string command = "/usr/bin/python3 " + Quoted(TARVIK_CSS_REFERENCE);
  // popen hands the command to a shell, so each path has to be quoted.
  for (const std::string& path : paths) command += " " + Quoted(path);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> reference;
  std::string current;
  char line[1 << 16];
  // A line longer than the buffer arrives in several pieces. The pieces are appended to the same
  // entry, which makes the line whole again.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("F ", 0) == 0) {
      // Cuts the two characters "F " and the line break at the end: "F /a.css" with its break has
      // 9 characters, and the 6 from position 2 on are the path.
      current = text.substr(2, text.size() - 3);
      // Creates the entry even if no line follows, so that a sheet without rules or imports still
      // counts in the size check below.
      reference[current];
    } else {
      reference[current] += text;
    }
  }
  ASSERT_EQ(::pclose(pipe), 0) << "the reference needs python3-tinycss2 (scripts/setup)";
  // Must come before the loop, where reference[path] would quietly create an empty entry for a
  // sheet that the script left out.
  ASSERT_EQ(reference.size(), paths.size());
  for (const std::string& path : paths) {
    const std::string name = names.count(path) > 0 ? names[path] : path;
    EXPECT_EQ(Described(css::ReadSheet(ReadWhole(path))), reference[path]) << name;
  }
  fs::remove_all(folder);
}

// Only the last compound counts: "a > .x + dt ~ DD" targets the type dd and not the class x. Names
// come out in lower case, and a list gives one target for each of its selectors. A target can be
// wider than its selector, as td[align] gives td. An ampersand takes the targets of the enclosing
// rule, and is unread where there is none.
TEST(CssSyntaxTest, TargetsTheLastCompoundsClassElseIdElseType) {
  using K = css::Target;
  const struct {
    const char* sheet;
    std::vector<css::Target> targets;  // of the last rule
  } cases[] = {
      {".code-header { white-space: pre-wrap }", {{K::kClass, "code-header"}}},
      {"pre.X { white-space: pre }", {{K::kClass, "x"}}},
      {"div#Sig:hover::before { white-space: pre }", {{K::kId, "sig"}}},
      {"a > .x + dt ~ DD { white-space: pre }", {{K::kType, "dd"}}},
      {".a .b, td > div.verse { white-space: pre }", {{K::kClass, "b"}, {K::kClass, "verse"}}},
      {".a\\:b { white-space: pre }", {{K::kClass, "a:b"}}},
      {"* { white-space: pre }", {{K::kUnread, ""}}},
      {"[data-x] { white-space: pre }", {{K::kUnread, ""}}},
      {"p [data-x]:not(.y) { white-space: pre }", {{K::kUnread, ""}}},
      {":is(.a, .b) { white-space: pre }", {{K::kUnread, ""}}},
      {"svg|text { white-space: pre }", {{K::kUnread, ""}}},
      {"td[align] { white-space: pre }", {{K::kType, "td"}}},
      {".p { & { white-space: pre } }", {{K::kClass, "p"}}},
      {".p, #q { .r & { white-space: pre } }", {{K::kClass, "p"}, {K::kId, "q"}}},
      {"& { white-space: pre }", {{K::kUnread, ""}}},
      {".p { > span { white-space: pre } }", {{K::kType, "span"}}},
  };
  for (const auto& c : cases) {
    const css::Sheet sheet = css::ReadSheet(c.sheet);
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(sheet.rules.empty()) << c.sheet;
    EXPECT_TRUE(sheet.rules.back().keeps_breaks) << c.sheet;
    EXPECT_EQ(sheet.rules.back().targets, c.targets) << c.sheet;
  }
}

// One keeping declaration is enough, even next to one that collapses. A var() counts as keeping,
// since its value is not known here. In "white-\73 pace" the escape stands for s and the blank
// only ends it, so the property is white-space. A quoted "pre", a custom property and text in a
// comment do not count.
TEST(CssSyntaxTest, TellsWhichDeclarationsKeepLineBreaks) {
  const struct {
    const char* declarations;
    bool keeps;
  } cases[] = {
      {"white-space:pre", true},
      {"color: red; WHITE-SPACE: Pre-Wrap", true},
      {"white-space: pre-line", true},
      {"white-space: break-spaces", true},
      {"white-space: preserve nowrap", true},
      {"white-space-collapse: preserve-breaks", true},
      {"white-space-collapse: collapse; white-space: var(--ws)", true},
      {"white-\\73 pace: pre", true},
      {"white-space: nowrap", false},
      {"white-space: normal; font: 1em pre", false},
      {"white-space-collapse: collapse", false},
      {"--white-space: pre", false},
      {"white-space: \"pre\"", false},
      {"/* white-space: pre */ color: red", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(css::DeclarationsKeepBreaks(c.declarations), c.keeps) << c.declarations;
  }
}

// The href is trimmed, loses its query and fragment, has its escapes decoded and is then resolved
// against the folder: "../style.css" in docs/api gives docs/style.css. A scheme, a leading slash
// or nothing left before the query gives no path.
TEST(CssSyntaxTest, FindsTheLocalFileALinkNames) {
  const struct {
    const char* folder;
    const char* href;
    const char* path;  // null for none
  } cases[] = {
      {"docs", "css/a.css?v=2#x", "docs/css/a.css"},
      {"docs/api", "../style.css", "docs/style.css"},
      {"", " a%20b.css ", "a b.css"},
      {"docs", "./s.css#", "docs/s.css"},
      {"docs", "https://example.org/a.css", nullptr},
      {"docs", "//cdn.example.org/a.css", nullptr},
      {"docs", "file:///a.css", nullptr},
      {"docs", "data:text/css,p{}", nullptr},
      {"docs", "/root.css", nullptr},
      {"docs", "?only-a-query", nullptr},
      {"docs", "", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> path = LocalSheetPath(c.folder, c.href);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.href;
    } else {
      // value_or makes a missing path fail as a readable mismatch with "(none)", where value()
      // would throw.
      EXPECT_EQ(path.value_or("(none)"), c.path) << c.href;
    }
  }
}

}  // namespace
}  // namespace tarvik
