#pragma once

// The one scan under the page analysis: an observer of the markup scanner that notes each
// kind of damage the default rules would do, with its count and where its first case
// stands, and the tally it keeps. The search in parts (page_analysis.cpp) runs several of
// them over a page and puts their tallies together.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "css_marks.h"
#include "page_analysis.h"
#include "page_scanner.h"

namespace tarvik {

constexpr std::size_t kWarningKinds = static_cast<std::size_t>(WarningKind::kCssUnreadSelector) + 1;

struct Found {
  std::size_t count = 0;
  std::size_t first = 0;     // where the first one noted stands
  bool line_breaks = false;  // for blocks: what one of them loses
  bool tabs = false;
};

// What the block the scan is in loses so far.
struct BlockLoss {
  bool line_breaks = false;
  bool tabs = false;

  bool operator==(const BlockLoss&) const = default;
};
struct Tally {
  std::array<Found, kWarningKinds> kinds{};
  // Where CSS may stand, which is read once the whole page has been scanned.
  std::vector<CssSource> css;

  Found& operator[](std::size_t kind) { return kinds[kind]; }
  const Found& operator[](std::size_t kind) const { return kinds[kind]; }
};

// Adds what `later` found after what `into` found; a first at `unknown` stands at `known`.
void AddTally(Tally& into, const Tally& later, std::size_t unknown = 0, std::size_t known = 0);

// Reads the CSS that `found` points at, its linked sheets too, and notes the elements it
// makes preformatted that would lose their line breaks or tabs, and the selectors it could
// not read. A page with no such CSS costs nothing more. Throws FileError as
// StylesheetFiles::Read.
void NoteCss(std::string_view page, const LinkedSheets& linked, Tally& found);

// The warnings of what `found` holds, their offsets in `page` turned into lines.
std::vector<PageWarning> WarningsOf(std::string_view page, const Tally& found);

class WarningScan {
 public:
  using Element = scan::Element;

  explicit WarningScan(std::string_view page) : page_(page) {}

  // Tabs are found in a pass of their own, over each part of the page before it is
  // scanned: the few that stand between two non-blank bytes are kept, and judged as the
  // scan passes them: those in comments and blocks count for nothing. A run of tabs never
  // crosses a line end, so parts cut at line ends share none.
  void AddTabs(std::size_t from, std::size_t to);

  // The page again, with the bytes that have come since.
  void SetPage(std::string_view page) { page_ = page; }

  // At a point where the scan stands in plain markup, every tab before `at` counts.
  void SettleTabs(std::size_t at) { ShowTabsBefore(at); }

  // Inside an open block, no tab before `at` counts.
  void DropTabs(std::size_t at) { SkipTabsBefore(at); }

  // What was noted since the last call.
  Tally TakeTally() { return std::exchange(found_, Tally{}); }

  // Goes on as if inside a <pre> that already loses its line breaks, whose start is not
  // known yet: its warning is noted at kUnknownStart until SetBlockStart tells.
  static constexpr std::size_t kUnknownStart = static_cast<std::size_t>(-1);
  void AssumeInsideLosingPre() {
    depth_ = 1;
    block_ = Element::kPre;
    block_start_ = kUnknownStart;
    loss_ = {.line_breaks = true};
  }
  std::size_t BlockStart() const { return block_start_; }
  void SetBlockStart(std::size_t start) { block_start_ = start; }

  // What decides how the rest of the page is judged, in a block: what it loses already.
  const BlockLoss& Loss() const { return loss_; }

  // The scanner's observer (see page_scanner.h).
  void Text(const char* b, const char* e) {
    if (depth_ > 0) BlockText(b, e);
  }
  void Tag(const char* b, const char* e) {
    // Most tags stand before no tab.
    if (e != page_.data() + page_.size() && *e == '\t') TagBeforeTab(b, e);
  }
  void Link(std::size_t start, std::size_t end) { NoteCss({CssSource::kLink, start, end, end}); }
  void Styled(std::size_t start, std::size_t end) {
    NoteCss({CssSource::kStyleAttribute, start, end, end});
  }
  void Comment(const char* b, const char* e);
  void Open(Element element, std::size_t start, std::size_t body);
  void Close(Element element, std::size_t end);
  void Raw(Element element, const char* b, const char* e) {
    if (element == Element::kXmp || element == Element::kPlaintext) BlockText(b, e);
  }

 private:
  void RawEnds(Element element, const char* b, const char* e);
  void TagBeforeTab(const char* b, const char* e);

  std::size_t Offset(const char* p) const { return static_cast<std::size_t>(p - page_.data()); }

  void NoteCss(const CssSource& source) {
    if (MayStyle(page_, source)) found_.css.push_back(source);
  }

  Found& Note(WarningKind kind, std::size_t at) {
    Found& found = found_[static_cast<std::size_t>(kind)];
    if (found.count++ == 0) found.first = at;
    return found;
  }

  // The tabs before `at` not yet judged count, unless a block holds them.
  void ShowTabsBefore(std::size_t at) {
    for (; next_tab_ < tabs_.size() && tabs_[next_tab_] < at; ++next_tab_) {
      if (depth_ == 0 && !in_raw_block_) Note(WarningKind::kTab, tabs_[next_tab_]);
    }
  }
  void SkipTabsBefore(std::size_t at) {
    while (next_tab_ < tabs_.size() && tabs_[next_tab_] < at) ++next_tab_;
  }

  void StartBlock(Element element, std::size_t start, std::size_t body);
  void EndBlock(std::size_t end);
  void BlockText(const char* b, const char* e);

  std::string_view page_;
  Tally found_{};
  int depth_ = 0;  // open <pre> and <listing>
  Element block_ = Element::kNone;
  std::size_t block_start_ = 0;
  bool in_raw_block_ = false;
  std::vector<std::size_t> tabs_;  // tabs between two non-blank bytes, in order
  std::size_t next_tab_ = 0;       // the first not yet judged
  BlockLoss loss_;
  std::size_t raw_start_ = 0;
  std::size_t raw_body_ = 0;
  bool javascript_ = false;
  bool comment_goes_on_ = false;  // the last comment's bytes so far did not end it
};

}  // namespace tarvik
