#include "warning_scan.h"

#include <algorithm>
#include <cstring>

#include "line_rules.h"
#include "script_joining.h"

namespace tarvik {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// A script on one line with no tab and no comment mark has nothing for joining to break.
bool MayBreak(const char* b, const char* e) {
  const std::size_t n = static_cast<std::size_t>(e - b);
  return FindLineEnd(std::string_view(b, n), 0) != n || std::memchr(b, '\t', n) != nullptr ||
         std::memchr(b, '!', n) != nullptr;
}

// The 1-based line of each offset in `offsets`, which must be sorted.
std::vector<std::size_t> LinesAt(std::string_view page, const std::vector<std::size_t>& offsets) {
  std::vector<std::size_t> lines;
  std::size_t line = 1;
  std::size_t from = 0;
  for (std::size_t offset : offsets) {
    line += CountLineEnds(page, from, offset);
    from = offset;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

void AddTally(Tally& into, const Tally& later, std::size_t unknown, std::size_t known) {
  for (std::size_t kind = 0; kind < kWarningKinds; ++kind) {
    if (into[kind].count == 0) {
      into[kind].first = later[kind].first == unknown ? known : later[kind].first;
    }
    into[kind].count += later[kind].count;
    into[kind].line_breaks = into[kind].line_breaks || later[kind].line_breaks;
    into[kind].tabs = into[kind].tabs || later[kind].tabs;
  }
  into.css.insert(into.css.end(), later.css.begin(), later.css.end());
}

void NoteCss(std::string_view page, const LinkedSheets& linked, Tally& found) {
  if (found.css.empty()) return;
  const CssMarks marks = ReadPageCss(page, found.css, linked);
  if (marks.unread > 0) {
    found[static_cast<std::size_t>(WarningKind::kCssUnreadSelector)] = {marks.unread,
                                                                        marks.first_unread};
  }
  Found& losing = found[static_cast<std::size_t>(WarningKind::kCssPreformatted)];
  losing.count = CountLosingElements(page, FindMarkedElements(page, marks), losing.first);
}

std::vector<PageWarning> WarningsOf(std::string_view page, const Tally& found) {
  std::vector<std::size_t> offsets;
  for (const Found& kind : found.kinds) {
    if (kind.count > 0) offsets.push_back(kind.first);
  }
  std::sort(offsets.begin(), offsets.end());
  const std::vector<std::size_t> lines = LinesAt(page, offsets);
  std::vector<PageWarning> warnings;
  for (std::size_t kind = 0; kind < kWarningKinds; ++kind) {
    if (found[kind].count == 0) continue;
    const auto at = std::lower_bound(offsets.begin(), offsets.end(), found[kind].first);
    warnings.push_back({static_cast<WarningKind>(kind), found[kind].count,
                        lines[static_cast<std::size_t>(at - offsets.begin())],
                        found[kind].line_breaks, found[kind].tabs});
  }
  return warnings;
}

void WarningScan::AddTabs(std::size_t from, std::size_t to) {
  const char* s = page_.data();
  const std::size_t n = page_.size();
  for (std::size_t tab = scan::Find(s, from, to, '\t'); tab != scan::kNone;) {
    std::size_t after = tab;
    while (after < n && s[after] == '\t') ++after;
    if (tab > 0 && !IsBlank(s[tab - 1]) && after < n && !IsBlank(s[after])) {
      tabs_.push_back(tab);
    }
    tab = after < to ? scan::Find(s, after, to, '\t') : scan::kNone;
  }
}

void WarningScan::Comment(const char* b, const char* e) {
  const std::size_t n = static_cast<std::size_t>(e - b);
  if (n == 0) return;  // a scan in parts may pass a comment's end of bytes on
  const std::size_t at = Offset(b);
  // A scan in parts hands a comment over several lines over in pieces. The first ends
  // in a line feed, as every piece but the last of a comment does, and a comment that
  // ends here ends in '>'; one that spans lines is no directive.
  const bool goes_on = std::exchange(comment_goes_on_, e[-1] != '>');
  if (goes_on) {
    SkipTabsBefore(Offset(e));
    return;
  }
  ShowTabsBefore(at);
  SkipTabsBefore(Offset(e));
  // Conditional comments (<!--[if IE]>) are comments to every browser in use: removing
  // them changes nothing that shows.
  if (n < 7 || b[4] != '#' || std::string_view(e - 3, 3) != "-->") return;
  if (const std::string_view comment(b, n); FindLineEnd(comment, 0) != n) return;
  if (scan::IsAsciiLetter(b[5])) Note(WarningKind::kServerSideInclude, at);
}

void WarningScan::Open(Element element, std::size_t start, std::size_t body) {
  switch (element) {
    case Element::kPre:
    case Element::kListing:
      if (depth_ == 0) StartBlock(element, start, body);
      ++depth_;
      break;
    case Element::kXmp:
    case Element::kPlaintext:
      if (depth_ == 0) StartBlock(element, start, body);
      break;
    case Element::kTextarea:
      raw_start_ = start;
      raw_body_ = body;
      break;
    case Element::kScript:
      javascript_ = IsJavaScriptTag(page_.substr(start, body - start));
      raw_start_ = start;
      raw_body_ = body;
      break;
    case Element::kStyle:
      raw_start_ = start;
      raw_body_ = body;
      break;
    default:
      break;
  }
}

void WarningScan::Close(Element element, std::size_t end) {
  switch (element) {
    case Element::kPre:
    case Element::kListing:
      if (--depth_ == 0) EndBlock(end);
      break;
    case Element::kXmp:
    case Element::kPlaintext:
      if (depth_ == 0) EndBlock(end);
      break;
    case Element::kTextarea:
    case Element::kScript:
      // A scan in parts hands the content over in pieces; it is judged whole.
      RawEnds(element, page_.data() + raw_body_, page_.data() + end);
      break;
    case Element::kStyle:
      NoteCss({CssSource::kStyleBlock, raw_start_, raw_body_, end});
      break;
    default:
      break;
  }
}

void WarningScan::RawEnds(Element element, const char* b, const char* e) {
  if (element == Element::kTextarea) {
    // Its first line break, which browsers drop, becomes a blank of its text once joined.
    if (std::find_if(b, e, IsLineBreak) != e) {
      Note(WarningKind::kTextarea, raw_start_);
    }
  } else if (javascript_ && MayBreak(b, e) &&
             ScriptBreaksWhenJoined(std::string_view(b, static_cast<std::size_t>(e - b)))) {
    Note(WarningKind::kScript, raw_start_);
  }
}

// A tab right after a start tag that begins its line or follows a blank: once joined, the
// blank stands before the tag, and the text after the tag begins an inline box whose
// leading blanks show as that one. Not so after an element that shows as a box of its
// own, or that holds the tab as its value, nor after an end tag.
void WarningScan::TagBeforeTab(const char* b, const char* e) {
  const std::size_t at = Offset(e);
  ShowTabsBefore(at);
  if (next_tab_ == tabs_.size() || tabs_[next_tab_] != at) return;
  if (!scan::IsAsciiLetter(b[1])) return;
  if (b != page_.data() && !IsBlank(b[-1])) return;
  char name[9] = {};
  std::size_t length = 0;
  for (const char* c = b + 1; c != e && length < sizeof name && scan::IsAsciiLetter(*c); ++c) {
    name[length++] = scan::Lower(*c);
  }
  const std::string_view tag(name, length);
  if (tag == "img" || tag == "input" || tag == "embed" || tag == "textarea") return;
  ++next_tab_;
}

void WarningScan::StartBlock(Element element, std::size_t start, std::size_t body) {
  ShowTabsBefore(body);
  in_raw_block_ = element == Element::kXmp || element == Element::kPlaintext;
  block_ = element;
  block_start_ = start;
  loss_ = {};
}

void WarningScan::EndBlock(std::size_t end) {
  SkipTabsBefore(end);
  in_raw_block_ = false;
  if (!loss_.line_breaks && !loss_.tabs) return;
  WarningKind kind = WarningKind::kPlaintext;
  switch (block_) {
    case Element::kPre:
      kind = WarningKind::kPre;
      break;
    case Element::kListing:
      kind = WarningKind::kListing;
      break;
    case Element::kXmp:
      kind = WarningKind::kXmp;
      break;
    default:
      break;
  }
  Found& found = Note(kind, block_start_);
  found.line_breaks = found.line_breaks || loss_.line_breaks;
  found.tabs = found.tabs || loss_.tabs;
}

// Joined, every line break of a block's text becomes a blank or nothing, and every tab
// goes. Inside the text, lines run together; the line break right after the start tag of
// <pre> or <listing>, which browsers drop, shows as a leading blank; a trailing one before
// further blanks or line breaks takes a line that shows with it, and a last one alone
// changes the text that scripts read and copying takes, and widens a block that is as wide
// as its text by a blank.
void WarningScan::BlockText(const char* b, const char* e) {
  const std::size_t n = static_cast<std::size_t>(e - b);
  if (!loss_.line_breaks) loss_.line_breaks = FindLineEnd(std::string_view(b, n), 0) != n;
  if (!loss_.tabs) loss_.tabs = std::memchr(b, '\t', n) != nullptr;
}

}  // namespace tarvik
