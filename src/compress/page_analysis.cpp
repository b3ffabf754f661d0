/*
 * Finds what joining the lines of a page would spoil and words it for a reader. AnalysePage and
 * FindBlocks each run a scanner over the whole page and hand it a visitor that receives text,
 * tags, comments and raw content as they are met. The Analysis visitor notes byte offsets by kind,
 * carrying block state and a tab cursor that only moves forward, so events have to arrive in page
 * order. Its offsets become line numbers once, after the scan. The two wording functions work from
 * the finished warnings alone and need no page.
 */
#include "page_analysis.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "page_scanner.h"
#include "script_joining.h"
#include "value_format.h"

namespace tarvik {

namespace {

using scan::Element;

// Must match the number of WarningKind values: a kind is used directly as an index into the array
// of findings, and an index is cast back to a kind when the warnings are built.
constexpr std::size_t kKinds = 9;

// The cast keeps bytes of code 128 and above from turning negative where char is signed, which
// would make them count as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

class Analysis {
 public:
  // Tabs are found in one pass of their own: the few that stand between two non-blank
  // bytes are kept, and judged as the scan passes them: those in comments and blocks
  // count for nothing.
  explicit Analysis(std::string_view page) : page_(page) {
    const char* s = page.data();
    const std::size_t n = page.size();
    for (std::size_t tab = scan::Find(s, 0, n, '\t'); tab != scan::kNone;) {
      std::size_t after = tab;
      while (after < n && s[after] == '\t') ++after;
      // A run of tabs gives one entry, at its first tab: "a\t\tb" stores offset 1. "a \tb" stores
      // nothing, because the space still parts the letters once the tab is gone. Runs at the very
      // start or end of the page have a neighbour on one side at most and are left out.
      if (tab > 0 && !IsBlank(s[tab - 1]) && after < n && !IsBlank(s[after])) {
        tabs_.push_back(tab);
      }
      tab = after < n ? scan::Find(s, after, n, '\t') : scan::kNone;
    }
  }

  void Text(const char* b, const char* e) {
    if (depth_ > 0) BlockText(b, e);
  }
  void Tag(const char*, const char*) {}
  void Comment(const char* b, const char* e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    const std::size_t at = Offset(b);
    // The order matters: tabs in front of the comment are judged first, then those inside it are
    // passed over. The other way round, the tabs in front would be dropped unjudged.
    ShowTabsBefore(at);
    SkipTabsBefore(Offset(e));
    // Seven bytes is the shortest closed comment, so this test also makes the reads of b[4], b[5]
    // and the last three bytes stay inside it. A comment that the page leaves unclosed fails the
    // check of its end.
    if (n < 7 || (b[4] != '#' && b[4] != '[') || std::string_view(e - 3, 3) != "-->") return;
    // Lines are cleaned one at a time, so a comment that spans several is not removed and deserves
    // no warning.
    if (std::memchr(b, '\n', n) != nullptr || std::memchr(b, '\r', n) != nullptr) return;
    if (b[4] == '#' && scan::IsAsciiLetter(b[5])) Note(WarningKind::kServerSideInclude, at);
    if (scan::StartsWithNoCase(b + 4, n - 4, "[if")) Note(WarningKind::kConditionalComment, at);
  }
  void Open(Element element, std::size_t start, std::size_t body) {
    switch (element) {
      case Element::kPre:
      case Element::kListing:
        // Only the outermost block is started and later reported; nested ones just raise the
        // depth. StartBlock has to run before the depth rises, since it judges the tabs ahead of
        // the block and these count only at depth 0.
        if (depth_ == 0) StartBlock(element, start, body);
        ++depth_;
        newline_at_ = body;
        break;
      case Element::kXmp:
      case Element::kPlaintext:
        // Inside an open pre or listing the outer block simply goes on, and this element's content
        // is added to it by Raw. The depth stays as it is, so Close can apply the same test.
        if (depth_ == 0) StartBlock(element, start, body);
        break;
      case Element::kTextarea:
        newline_at_ = body;
        raw_start_ = start;
        break;
      case Element::kScript:
        // Decided here because Raw is given the content without the start tag and its attributes.
        javascript_ = IsJavaScriptTag(page_.substr(start, body - start));
        raw_start_ = start;
        break;
      default:
        break;
    }
  }
  void Close(Element element, std::size_t end) {
    switch (element) {
      case Element::kPre:
      case Element::kListing:
        // An inner end tag only lowers the depth; the block is judged when the outermost one
        // closes.
        if (--depth_ == 0) EndBlock(end);
        break;
      case Element::kXmp:
      case Element::kPlaintext:
        if (depth_ == 0) EndBlock(end);
        break;
      default:
        break;
    }
  }
  void Raw(Element element, const char* b, const char* e) {
    switch (element) {
      case Element::kXmp:
      case Element::kPlaintext:
        BlockText(b, e);
        break;
      case Element::kTextarea:
        // With the dropped first break out of the way, "\nab" raises no warning and "a\nb" does.
        // Unlike in a block, a trailing break counts here too, and tabs are not looked at.
        b = SkipNewline(b, e);
        if (std::find_if(b, e, [](char c) { return c == '\n' || c == '\r'; }) != e) {
          Note(WarningKind::kTextarea, raw_start_);
        }
        break;
      case Element::kScript:
        // The cheap byte searches come first, so that most of the work of studying a script is
        // spent only on one that joining could change.
        if (javascript_ && MayBreak(b, e) &&
            ScriptBreaksWhenJoined(std::string_view(b, static_cast<std::size_t>(e - b)))) {
          Note(WarningKind::kScript, raw_start_);
        }
        break;
      default:
        break;
    }
  }

  std::vector<PageWarning> Warnings();

 private:
  std::size_t Offset(const char* p) const { return static_cast<std::size_t>(p - page_.data()); }

  void Note(WarningKind kind, std::size_t at) {
    Found& found = found_[static_cast<std::size_t>(kind)];
    // Later calls raise the count but leave the offset of the first finding alone.
    if (found.count++ == 0) found.first = at;
  }

  // A script on one line with no tab and no comment mark has nothing for joining to break.
  static bool MayBreak(const char* b, const char* e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    return std::memchr(b, '\n', n) != nullptr || std::memchr(b, '\r', n) != nullptr ||
           std::memchr(b, '\t', n) != nullptr || std::memchr(b, '!', n) != nullptr;
  }

  // The tabs before `at` not yet judged count, unless a block holds them.
  void ShowTabsBefore(std::size_t at) {
    // The cursor moves past a tab whether or not it is counted, so each is judged once, under the
    // block state at the time of the call. Callers therefore have to call this before they change
    // that state.
    for (; next_tab_ < tabs_.size() && tabs_[next_tab_] < at; ++next_tab_) {
      if (depth_ == 0 && !in_raw_block_) Note(WarningKind::kTab, tabs_[next_tab_]);
    }
  }
  void SkipTabsBefore(std::size_t at) {
    while (next_tab_ < tabs_.size() && tabs_[next_tab_] < at) ++next_tab_;
  }

  // The line break right after the start tag of <pre>, <listing> or <textarea> is no
  // content; browsers drop it.
  const char* SkipNewline(const char* b, const char* e) const {
    // The stored offset equals only the start of the text right behind the tag, so a break at the
    // start of a later piece is kept as content. CR LF goes as one break: "\r\nx" becomes "x".
    if (Offset(b) != newline_at_ || b == e) return b;
    if (*b == '\n') return b + 1;
    if (*b == '\r') return b + 1 < e && b[1] == '\n' ? b + 2 : b + 1;
    return b;
  }

  void StartBlock(Element element, std::size_t start, std::size_t body) {
    // Runs up to the end of the start tag, not its beginning, so tabs within the tag itself are
    // still judged as being outside the block.
    ShowTabsBefore(body);
    in_raw_block_ = element == Element::kXmp || element == Element::kPlaintext;
    block_ = element;
    block_start_ = start;
    pending_ = false;
    loses_ = false;
  }
  void EndBlock(std::size_t end) {
    // Has to come before the next judging of tabs: the depth is already back to 0 here, so tabs of
    // the block left behind the cursor would be counted as ordinary ones.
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
      // StartBlock is called for four elements only, which leaves plaintext for this case.
      default:
        Note(WarningKind::kPlaintext, block_start_);
        break;
    }
  }
  // A line break or a tab in a block matters once text follows it; trailing ones do not.
  void BlockText(const char* b, const char* e) {
    if (loses_) return;
    b = SkipNewline(b, e);
    // The flag carries over from one piece of text to the next, as tags split a block's text. For
    // "a\n" followed by a tag and "c", the first piece sets it and the second, holding a non-space
    // byte, settles the loss. In a single piece the search goes on from the break just found, so
    // "a\nb" is settled at once and "a\n" stays pending.
    if (!pending_) {
      b = std::find_if(b, e, [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
      if (b == e) return;
      pending_ = true;
    }
    loses_ = std::find_if(b, e, [](char c) { return !scan::IsSpace(c); }) != e;
  }

  struct Found {
    std::size_t count = 0;
    std::size_t first = 0;
  };

  std::string_view page_;
  // Indexed by WarningKind.
  std::array<Found, kKinds> found_{};
  int depth_ = 0;  // open <pre> and <listing>
  // The outermost block begun last; it picks the kind of warning when that block ends.
  Element block_ = Element::kNone;
  std::size_t block_start_ = 0;
  bool in_raw_block_ = false;
  std::vector<std::size_t> tabs_;  // tabs between two non-blank bytes, in order
  std::size_t next_tab_ = 0;       // the first not yet judged
  // The current block has shown a line break or tab, but no text after it yet.
  bool pending_ = false;
  // The current block is known to lose something; the rest of its text need not be searched.
  bool loses_ = false;
  // Offset just behind the latest start tag whose first line break is dropped. The initial value
  // equals no offset in a page.
  std::size_t newline_at_ = static_cast<std::size_t>(-1);
  // Start of the latest textarea or script tag, kept so that a warning points at the tag and not
  // at the content.
  std::size_t raw_start_ = 0;
  bool javascript_ = false;
};

// The 1-based line of each offset in `offsets`, which must be sorted.
std::vector<std::size_t> LinesAt(std::string_view page, const std::vector<std::size_t>& offsets) {
  std::vector<std::size_t> lines;
  // Without any CR the breaks can be counted by a plain count of LF, which is quicker than the
  // test of each byte with its neighbour.
  const bool has_cr = page.find('\r') != std::string_view::npos;
  std::size_t line = 1;
  std::size_t from = 0;
  for (std::size_t offset : offsets) {
    if (has_cr) {
      for (std::size_t i = from; i < offset; ++i) {
        line +=
            page[i] == '\n' || (page[i] == '\r' && (i + 1 >= page.size() || page[i + 1] != '\n'));
      }
    } else {
      line += static_cast<std::size_t>(
          std::count(page.begin() + static_cast<std::ptrdiff_t>(from),
                     page.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    }
    // The next offset counts on from here, so the page is walked once however many offsets there
    // are. An unsorted list would break this.
    from = offset;
    lines.push_back(line);
  }
  return lines;
}

std::vector<PageWarning> Analysis::Warnings() {
  // Tabs behind the last comment or block have not been judged by any event, so this has to happen
  // before the findings are read.
  ShowTabsBefore(page_.size());
  std::vector<std::size_t> offsets;
  for (const Found& found : found_) {
    if (found.count > 0) offsets.push_back(found.first);
  }
  std::sort(offsets.begin(), offsets.end());
  const std::vector<std::size_t> lines = LinesAt(page_, offsets);
  std::vector<PageWarning> warnings;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    const Found& found = found_[kind];
    if (found.count == 0) continue;
    // Finds the way back from a kind to its place in the sorted list. With first offsets 40 for
    // one kind and 12 for another, the list is 12, 40 and the first kind reads lines[1]. Kinds
    // sharing an offset share a line, so the first match serves both.
    const auto at = std::lower_bound(offsets.begin(), offsets.end(), found.first);
    warnings.push_back({static_cast<WarningKind>(kind), found.count,
                        lines[static_cast<std::size_t>(at - offsets.begin())]});
  }
  // Ordered by kind, not by place in the page.
  return warnings;
}

// Visitor that records where each block starts, where its body starts and where it ends, nested
// blocks included. Open adds an unfinished entry and Close fills in its end.
class BlockCollector {
 public:
  void Text(const char*, const char*) {}
  void Tag(const char*, const char*) {}
  void Comment(const char*, const char*) {}
  void Raw(Element, const char*, const char*) {}
  void Open(Element element, std::size_t start, std::size_t body) {
    open_.push_back(blocks_.size());
    // The end stays 0 until Close finds this entry.
    blocks_.push_back({Kind(element), start, body, 0});
  }
  void Close(Element element, std::size_t end) {
    // Elements close innermost first, so the last open one of this kind is the one.
    for (std::size_t i = open_.size(); i-- > 0;) {
      // Blocks of other kinds opened later are stepped over and stay open. An end with no open
      // block of its kind changes nothing.
      if (blocks_[open_[i]].kind == Kind(element)) {
        blocks_[open_[i]].end = end;
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
  // Gives the list away, so it is meant to be called once, after the scan.
  std::vector<BlockSpan> Blocks() { return std::move(blocks_); }

 private:
  static BlockKind Kind(Element element) {
    switch (element) {
      case Element::kPre:
        return BlockKind::kPre;
      case Element::kXmp:
        return BlockKind::kXmp;
      case Element::kListing:
        return BlockKind::kListing;
      case Element::kPlaintext:
        return BlockKind::kPlaintext;
      case Element::kTextarea:
        return BlockKind::kTextarea;
      case Element::kScript:
        return BlockKind::kScript;
      default:
        // Takes in every element not named above.
        return BlockKind::kStyle;
    }
  }
  // In the order of their start tags.
  std::vector<BlockSpan> blocks_;
  // Indices into blocks_, innermost last. Indices stay valid when blocks_ grows and moves its
  // entries, which pointers would not.
  std::vector<std::size_t> open_;
};

// "1 <pre> block loses its" or "3 <pre> blocks lose their", and so on.
std::string Counted(std::size_t count, std::string_view one, std::string_view many) {
  return FormatValue(static_cast<double>(count), 0) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

// The analysis keeps a view of the page, not a copy. Warnings is called after the scan because it
// judges the remaining tabs and turns offsets into lines.
std::vector<PageWarning> AnalysePage(std::string_view page) {
  Analysis analysis(page);
  scan::Scanner<Analysis> scanner(analysis);
  scanner.Scan(page.data(), page.size(), 0, true);
  return analysis.Warnings();
}

std::vector<BlockSpan> FindBlocks(std::string_view page) {
  BlockCollector collector;
  scan::Scanner<BlockCollector> scanner(collector);
  scanner.Scan(page.data(), page.size(), 0, true);
  return collector.Blocks();
}

std::string WarningText(const PageWarning& warning) {
  const std::size_t n = warning.count;
  std::string text;
  switch (warning.kind) {
    case WarningKind::kPre:
      text =
          Counted(n, "<pre> block loses its", "<pre> blocks lose their") + " line breaks or tabs";
      break;
    case WarningKind::kXmp:
      text =
          Counted(n, "<xmp> block loses its", "<xmp> blocks lose their") + " line breaks or tabs";
      break;
    case WarningKind::kListing:
      text = Counted(n, "<listing> block loses its", "<listing> blocks lose their") +
             " line breaks or tabs";
      break;
    case WarningKind::kPlaintext:
      text = Counted(n, "<plaintext> block loses its", "<plaintext> blocks lose their") +
             " line breaks or tabs";
      break;
    case WarningKind::kTextarea:
      text = Counted(n, "<textarea> loses its", "<textarea> boxes lose their") + " line breaks";
      break;
    case WarningKind::kScript:
      text = Counted(n, "inline script breaks when its", "inline scripts break when their") +
             " lines are joined";
      break;
    case WarningKind::kTab:
      text = Counted(n, "tab between two characters is", "tabs between two characters are") +
             " removed, gluing them together";
      break;
    case WarningKind::kServerSideInclude:
      text = Counted(n, "server-side include is", "server-side includes are") + " removed";
      break;
    case WarningKind::kConditionalComment:
      text = Counted(n, "conditional comment is", "conditional comments are") + " removed";
      break;
  }
  return text + " (first at line " + FormatValue(static_cast<double>(warning.first_line), 0) + ")";
}

std::string WarningInPlainWords(const PageWarning& warning) {
  const std::size_t n = warning.count;
  const std::string line = FormatValue(static_cast<double>(warning.first_line), 0);
  // Used for things that can span lines, hence "begins"; tabs, includes and conditional comments
  // sit on one line and get their own wording below.
  const std::string where =
      n == 1 ? " It begins on line " + line + "." : " The first begins on line " + line + ".";
  // The tag goes between the two halves of the sentence, so the four block kinds share one
  // singular and one plural form.
  auto block = [&](std::string_view tag) {
    return Counted(n, "preformatted block (", "preformatted blocks (") + std::string(tag) +
           (n == 1 ? ") would lose its line breaks and tabs and show as one line."
                   : ") would lose their line breaks and tabs and show as one line.");
  };
  switch (warning.kind) {
    case WarningKind::kPre:
      return block("<pre>") + where;
    case WarningKind::kXmp:
      return block("<xmp>") + where;
    case WarningKind::kListing:
      return block("<listing>") + where;
    case WarningKind::kPlaintext:
      return block("<plaintext>") + where;
    case WarningKind::kTextarea:
      return Counted(n, "text box (<textarea>) would lose the line breaks of its text.",
                     "text boxes (<textarea>) would lose the line breaks of their text.") +
             where;
    case WarningKind::kScript:
      return Counted(n, "script in the page would stop working once its lines are joined.",
                     "scripts in the page would stop working once their lines are joined.") +
             where;
    case WarningKind::kTab:
      return Counted(n, "tab stands", "tabs stand") +
             " between two characters; removing it runs them together, so that "
             "\"a<tab>b\" becomes \"ab\"." +
             (n == 1 ? " It is on line " + line + "." : " The first is on line " + line + ".");
    case WarningKind::kServerSideInclude:
      return Counted(n,
                     "server-side include (<!--#include ...-->) would be removed, so the "
                     "server would no longer insert what it names.",
                     "server-side includes (<!--#include ...-->) would be removed, so the "
                     "server would no longer insert what they name.") +
             (n == 1 ? " It is on line " + line + "." : " The first is on line " + line + ".");
    case WarningKind::kConditionalComment:
      return Counted(n,
                     "conditional comment for old Internet Explorer (<!--[if ...]>) would "
                     "be removed.",
                     "conditional comments for old Internet Explorer (<!--[if ...]>) would "
                     "be removed.") +
             (n == 1 ? " It is on line " + line + "." : " The first is on line " + line + ".");
  }
  // Reached only by a value that is none of the kinds above.
  return {};
}

}  // namespace tarvik
