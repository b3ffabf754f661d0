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
  }
}

std::vector<PageWarning> WarningsOf(std::string_view page, const Tally& found) {
  std::vector<std::size_t> offsets;
  for (const Found& kind : found) {
    if (kind.count > 0) offsets.push_back(kind.first);
  }
  std::sort(offsets.begin(), offsets.end());
  const std::vector<std::size_t> lines = LinesAt(page, offsets);
  std::vector<PageWarning> warnings;
  for (std::size_t kind = 0; kind < kWarningKinds; ++kind) {
    if (found[kind].count == 0) continue;
    const auto at = std::lower_bound(offsets.begin(), offsets.end(), found[kind].first);
    warnings.push_back({static_cast<WarningKind>(kind), found[kind].count,
                        lines[static_cast<std::size_t>(at - offsets.begin())]});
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
  // ends here ends in '>'; one that spans lines is neither directive nor condition.
  const bool goes_on = std::exchange(comment_goes_on_, e[-1] != '>');
  if (goes_on) {
    SkipTabsBefore(Offset(e));
    return;
  }
  ShowTabsBefore(at);
  SkipTabsBefore(Offset(e));
  if (n < 7 || (b[4] != '#' && b[4] != '[') || std::string_view(e - 3, 3) != "-->") return;
  if (const std::string_view comment(b, n); FindLineEnd(comment, 0) != n) return;
  if (b[4] == '#' && scan::IsAsciiLetter(b[5])) Note(WarningKind::kServerSideInclude, at);
  if (scan::StartsWithNoCase(b + 4, n - 4, "[if")) Note(WarningKind::kConditionalComment, at);
}

void WarningScan::Open(Element element, std::size_t start, std::size_t body) {
  switch (element) {
    case Element::kPre:
    case Element::kListing:
      if (depth_ == 0) StartBlock(element, start, body);
      ++depth_;
      newline_at_ = body;
      break;
    case Element::kXmp:
    case Element::kPlaintext:
      if (depth_ == 0) StartBlock(element, start, body);
      break;
    case Element::kTextarea:
      newline_at_ = body;
      raw_start_ = start;
      raw_body_ = body;
      break;
    case Element::kScript:
      javascript_ = IsJavaScriptTag(page_.substr(start, body - start));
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
    default:
      break;
  }
}

void WarningScan::RawEnds(Element element, const char* b, const char* e) {
  if (element == Element::kTextarea) {
    b = SkipNewline(b, e);
    if (std::find_if(b, e, IsLineBreak) != e) {
      Note(WarningKind::kTextarea, raw_start_);
    }
  } else if (javascript_ && MayBreak(b, e) &&
             ScriptBreaksWhenJoined(std::string_view(b, static_cast<std::size_t>(e - b)))) {
    Note(WarningKind::kScript, raw_start_);
  }
}

// The line break right after the start tag of <pre>, <listing> or <textarea> is no
// content; browsers drop it.
const char* WarningScan::SkipNewline(const char* b, const char* e) const {
  if (Offset(b) != newline_at_ || b == e || !IsLineBreak(*b)) return b;
  return b + NextLine(std::string_view(b, static_cast<std::size_t>(e - b)), 0);
}

void WarningScan::StartBlock(Element element, std::size_t start, std::size_t body) {
  ShowTabsBefore(body);
  in_raw_block_ = element == Element::kXmp || element == Element::kPlaintext;
  block_ = element;
  block_start_ = start;
  pending_ = false;
  loses_ = false;
}

void WarningScan::EndBlock(std::size_t end) {
  SkipTabsBefore(end);
  in_raw_block_ = false;
  if (!loses_) return;
  switch (block_) {
    case Element::kPre:
      Note(WarningKind::kPre, block_start_);
      break;
    case Element::kListing:
      Note(WarningKind::kListing, block_start_);
      break;
    case Element::kXmp:
      Note(WarningKind::kXmp, block_start_);
      break;
    default:
      Note(WarningKind::kPlaintext, block_start_);
      break;
  }
}

// A line break or a tab in a block matters once text follows it; trailing ones do not.
void WarningScan::BlockText(const char* b, const char* e) {
  if (loses_) return;
  b = SkipNewline(b, e);
  if (!pending_) {
    b = std::find_if(b, e, [](char c) { return IsLineBreak(c) || c == '\t'; });
    if (b == e) return;
    pending_ = true;
  }
  loses_ = std::find_if(b, e, [](char c) { return !scan::IsSpace(c); }) != e;
}

}  // namespace tarvik
