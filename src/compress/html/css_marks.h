#pragma once

// The elements a page's CSS makes preformatted. The markup scan notes where CSS may stand
// (CssSource: style attributes, <style> blocks, <link>s) as it passes, at no cost to a page
// without any; ReadPageCss reads them, linked sheets and their @imports too, into marks;
// FindMarkedElements finds the elements they mark in a second scan, made only for a page
// whose CSS marks any. Matching keeps too much, never too little: a rule that keeps line
// breaks marks every element with the class, else the id, else the type of its selectors'
// last compounds (see css::Target); types kept anyway (<pre>, raw text, void elements)
// mark nothing.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class StylesheetFiles;

// Where CSS may stand in a page, in the order of the page.
struct CssSource {
  enum Kind : unsigned char { kStyleAttribute, kStyleBlock, kLink };
  Kind kind;
  std::size_t start;  // the '<' of the tag, or of <style>
  std::size_t body;   // one past the tag's '>', where a <style>'s content begins
  std::size_t end;    // = body, or the '<' of </style> (the page's end when it has none)
  friend bool operator==(const CssSource&, const CssSource&) = default;
};

// Where a page's linked sheets are: the page's folder, and the sheets read so far. Without
// `files`, a page is read for its own CSS only (a page from standard input has no folder).
struct LinkedSheets {
  std::string folder;
  StylesheetFiles* files = nullptr;
};

// At most this many sheets are read for a page, and @imports this deep.
inline constexpr std::size_t kMostSheets = 64;
inline constexpr std::size_t kMostImportDepth = 16;

struct CssMarks {
  // In lower case.
  std::set<std::string, std::less<>> classes;
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> types;
  // The '<' of each element whose own style attribute keeps line breaks, in order.
  std::vector<std::size_t> styled;
  // Selectors of rules that keep line breaks that the matcher cannot read, and the '<' of
  // the <style> or <link> that brought the first.
  std::size_t unread = 0;
  std::size_t first_unread = 0;

  bool MarksAny() const {
    return !classes.empty() || !ids.empty() || !types.empty() || !styled.empty();
  }
};

// Reads the CSS that `sources` point at in `page`. Throws FileError as StylesheetFiles::Read.
CssMarks ReadPageCss(std::string_view page, const std::vector<CssSource>& sources,
                     const LinkedSheets& linked);

// An element that `marks` mark: from the '<' of its start tag to the '<' of its end tag,
// nesting counted; one whose end tag is left out ends where its parent does, one never
// closed at the page's end.
struct MarkedElement {
  std::size_t start;
  std::size_t body;  // one past its start tag's '>'
  std::size_t end;
};

// The marked elements of `page`, in the order of their start tags (an element inside another
// comes after it).
std::vector<MarkedElement> FindMarkedElements(std::string_view page, const CssMarks& marks);

// How many of `elements` would show otherwise once their lines are joined: those that no
// other holds and whose content holds a line break or a tab before its last non-blank byte;
// `first` is set to the '<' of the first.
std::size_t CountLosingElements(std::string_view page, const std::vector<MarkedElement>& elements,
                                std::size_t& first);

// Whether `source` in `page` may make anything preformatted, as the scans that note sources
// ask before they note one: a <link> to a style sheet, a style attribute or a <style> that
// names white-space (or holds an escape, which may spell it), a <style> with an @import.
// Most do not, and the scans run in parts at once, so little is left to read after them.
bool MayStyle(std::string_view page, const CssSource& source);

// Where CSS may stand in `page`, found in a scan of its own: what the page analysis and
// careful mode note within theirs.
std::vector<CssSource> FindCssSources(std::string_view page);

// Whether a tag is a <link> to a style sheet.
bool IsStylesheetLink(std::string_view tag);

}  // namespace tarvik
