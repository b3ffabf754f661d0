#include "careful.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "budgets.h"
#include "chunk_compressor.h"
#include "line_compressor.h"
#include "line_rules.h"
#include "page_scanner.h"
#include "script_joining.h"
#include "warning_scan.h"

namespace tarvik {

namespace {

using scan::Element;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsKept(Element element) {
  return element == Element::kPre || element == Element::kListing || element == Element::kXmp ||
         element == Element::kPlaintext || element == Element::kTextarea;
}
bool IsCode(Element element) { return element == Element::kScript || element == Element::kStyle; }

// Whether a comment's body (what follows "<!--") is a server-side include or a conditional
// comment, which careful mode keeps.
bool IsKeptComment(std::string_view body) {
  if (body.size() >= 2 && body[0] == '#' && scan::IsAsciiLetter(body[1])) return true;
  return body.size() >= 3 && scan::StartsWithNoCase(body.data(), body.size(), "[if");
}

// A line outside the kept elements: tabs between two non-blank bytes become one blank,
// then CleanLine cleans it with the kept comments standing aside, each as one byte that
// CleanLine passes through unchanged and that occurs nowhere else in the line. The line is
// made in `line`, whose room serves one line after another.
std::string_view CleanCarefully(std::string_view raw, std::string& line) {
  const auto clean = [&line] { return CleanLineInPlace(line.data(), line.size()); };
  line.clear();
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t tab = std::min(raw.find('\t', i), raw.size());
    line.append(raw.substr(i, tab - i));
    if (tab == raw.size()) break;
    std::size_t after = tab;
    while (after < raw.size() && raw[after] == '\t') ++after;
    if (tab > 0 && !IsBlank(raw[tab - 1]) && after < raw.size() && !IsBlank(raw[after])) {
      line += ' ';
    } else {
      line.append(raw.substr(tab, after - tab));
    }
    i = after;
  }
  // The comments as CleanLine pairs them: the first "<!--", then the first "-->" that
  // begins after its '<'.
  std::vector<std::string_view> kept;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::optional<CommentSpan> comment = NextComment(line, 0); comment;
       comment = NextComment(line, comment->end)) {
    const auto [open, end] = *comment;
    const std::size_t body = open + kCommentOpen.size();
    if (IsKeptComment(std::string_view(line).substr(body, end - body)))
      spans.emplace_back(open, end);
  }
  if (spans.empty()) return clean();
  bool used[256] = {};
  for (char c : line) used[static_cast<unsigned char>(c)] = true;
  int stand_in = 0x80;
  while (stand_in < 256 && used[stand_in]) ++stand_in;
  if (stand_in == 256) return clean();
  std::string aside;
  std::size_t at = 0;
  for (const auto& [open, end] : spans) {
    aside.append(line, at, open - at);
    aside += static_cast<char>(stand_in);
    at = end;
  }
  aside.append(line, at);
  const std::string cleaned = CleanLine(aside);
  if (static_cast<std::size_t>(std::count(cleaned.begin(), cleaned.end(),
                                          static_cast<char>(stand_in))) != spans.size()) {
    return clean();
  }
  std::string restored;
  std::size_t next = 0;
  for (char c : cleaned) {
    if (c == static_cast<char>(stand_in)) {
      const auto& [open, end] = spans[next++];
      restored.append(line, open, end - open);
    } else {
      restored += c;
    }
  }
  line = std::move(restored);
  return line;
}

// A line of a script or a style: trimmed, its tabs blanks, its comments where they are;
// made in `line`, as CleanCarefully's.
std::string_view CleanCode(std::string_view raw, std::string& line) {
  while (!raw.empty() && IsBlank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && IsBlank(raw.back())) raw.remove_suffix(1);
  line.assign(raw);
  std::replace(line.begin(), line.end(), '\t', ' ');
  return line;
}

// Where the careful rules keep lines: from the '<' of an element's start tag to the '<' of
// its end tag (or the page's end), both included, so that every line holding a byte of it,
// its tags too, is kept or cleaned as code. Nested <pre> and <listing> make one span.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Also notes where CSS may stand, in the same scan.
struct SpanFinder {
  explicit SpanFinder(std::string_view text) : page(text) {}

  std::string_view page;
  std::vector<Span> kept;
  std::vector<Span> code;
  // Around each line break inside a template literal's text: from the last byte before it
  // through the break, so that the lines on both sides are kept and the break holds.
  std::vector<Span> literal;
  std::vector<CssSource> css;
  std::size_t depth = 0;  // of kept elements open
  std::size_t kept_begin = 0;
  std::size_t code_begin = 0;
  std::size_t code_body = 0;
  bool javascript = false;

  void Text(const char*, const char*) {}
  void Tag(const char*, const char*) {}
  void Comment(const char*, const char*) {}
  void Raw(Element, const char*, const char*) {}
  void Link(std::size_t start, std::size_t end) { NoteCss({CssSource::kLink, start, end, end}); }
  void Styled(std::size_t start, std::size_t end) {
    NoteCss({CssSource::kStyleAttribute, start, end, end});
  }
  void NoteCss(const CssSource& source) {
    if (MayStyle(page, source)) css.push_back(source);
  }
  void Open(Element element, std::size_t start, std::size_t body) {
    if (IsKept(element)) {
      if (depth++ == 0) kept_begin = start;
    } else if (IsCode(element)) {
      code_begin = start;
      code_body = body;
      javascript = element == Element::kScript && IsJavaScriptTag(page.substr(start, body - start));
    }
  }
  void Close(Element element, std::size_t end) {
    if (IsKept(element)) {
      if (depth > 0 && --depth == 0) kept.push_back({kept_begin, end});
    } else if (IsCode(element)) {
      code.push_back({code_begin, end});
      if (element == Element::kStyle) NoteCss({CssSource::kStyleBlock, code_begin, code_body, end});
      if (!javascript) return;
      for (std::size_t at : TemplateLineEnds(page.substr(code_body, end - code_body))) {
        at += code_body;
        literal.push_back({at - 1, NextLine(page, at)});
      }
    }
  }
};

// The spans of `kept` and those of the marked elements, as one sorted list of spans that
// do not overlap.
std::vector<Span> WithMarked(const std::vector<Span>& kept,
                             const std::vector<MarkedElement>& marked) {
  std::vector<Span> all = kept;
  for (const MarkedElement& element : marked) all.push_back({element.start, element.end});
  std::sort(all.begin(), all.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& span : all) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// The unread selectors of `marks` as a warning.
void NoteUnread(std::string_view text, const CssMarks& marks, std::vector<PageWarning>* warnings) {
  if (warnings == nullptr || marks.unread == 0) return;
  Tally found;
  found[static_cast<std::size_t>(WarningKind::kCssUnreadSelector)] = {marks.unread,
                                                                      marks.first_unread};
  const std::vector<PageWarning> unread = WarningsOf(text, found);
  warnings->insert(warnings->end(), unread.begin(), unread.end());
}

// The spans of one kind, walked along with the lines, which come in order.
class SpanWalk {
 public:
  explicit SpanWalk(const std::vector<Span>& spans) : spans_(spans) {}

  // Whether a span holds a byte of [begin, next), the line and its break.
  bool Touches(std::size_t begin, std::size_t next) {
    while (at_ < spans_.size() && spans_[at_].end < begin) ++at_;
    return at_ < spans_.size() && spans_[at_].begin < next;
  }
  // Whether the line break at [end, next) lies inside a span, so that the next line does.
  bool Holds(std::size_t end, std::size_t next) {
    while (at_ < spans_.size() && spans_[at_].end < end) ++at_;
    return at_ < spans_.size() && spans_[at_].begin < end && spans_[at_].end >= next;
  }
  // Where the next span begins at or after the lines reached, or `none`.
  std::size_t NextBegin(std::size_t from, std::size_t none) {
    while (at_ < spans_.size() && spans_[at_].end < from) ++at_;
    return at_ < spans_.size() ? spans_[at_].begin : none;
  }

 private:
  const std::vector<Span>& spans_;
  std::size_t at_ = 0;
};

// The next position at or after `from` where `what` occurs in `text`, remembered so that a
// page is searched once however often it is asked.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view what) : text_(text), what_(what) {}
  std::size_t From(std::size_t from) {
    if (found_ == kUnknown || (found_ < from && found_ != text_.size())) {
      const void* at =
          ::memmem(text_.data() + from, text_.size() - from, what_.data(), what_.size());
      found_ = at == nullptr
                   ? text_.size()
                   : static_cast<std::size_t>(static_cast<const char*>(at) - text_.data());
    }
    return found_;
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-2);
  std::string_view text_;
  std::string_view what_;
  std::size_t found_ = kUnknown;
};

// The compressed text as it is made, handed on about a chunk at a time.
class CarefulText {
 public:
  CarefulText(const std::function<void(std::string_view)>& write) : write_(write) {}

  bool empty() const { return written_ == 0 && text_.empty(); }
  std::uint64_t size() const { return written_ + text_.size(); }

  // Joins a line cleaned by the careful rules. A kept line counts even when empty; a line
  // that follows a break inside a span follows a line break instead of a blank.
  void Join(std::string_view line, bool kept, bool break_inside) {
    if (empty() ? line.empty() : !kept && line.empty()) return;
    // What was handed on has left text_, so whether the text is empty is asked of this.
    text_ += empty() ? JoinPrefix(true) : break_inside ? std::string_view("\n") : JoinPrefix(false);
    text_ += line;
    Pass();
  }
  // Lines joined by CompressChunk, each behind a blank; the first of the page's takes the
  // marker instead.
  void JoinChunk(std::string_view joined) {
    if (joined.empty()) return;
    if (empty()) {
      text_ += kMarker;
      joined.remove_prefix(1);
    }
    text_ += joined;
    Pass();
  }
  void Finish() {
    if (!text_.empty()) write_(text_);
    written_ += text_.size();
    text_.clear();
  }

 private:
  void Pass() {
    if (text_.size() >= kChunk) Finish();
  }
  const std::function<void(std::string_view)>& write_;
  std::string text_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::uint64_t CompressCarefully(std::string_view text,
                                const std::function<void(std::string_view)>& write,
                                const AfterChunk* after_chunk, const LinkedSheets& linked,
                                std::vector<PageWarning>* warnings) {
  SpanFinder finder(text);
  scan::Scanner<SpanFinder> scanner(finder);
  scanner.Scan(text.data(), text.size(), 0, true);
  if (!finder.css.empty()) {
    const CssMarks marks = ReadPageCss(text, finder.css, linked);
    NoteUnread(text, marks, warnings);
    if (marks.MarksAny()) finder.kept = WithMarked(finder.kept, FindMarkedElements(text, marks));
  }
  SpanWalk kept(finder.kept), code(finder.code), literal(finder.literal);
  // Lines with a tab or a comment may keep what CleanLine removes; all others, between the
  // spans, are joined by CompressChunk as the default rules join them.
  NextOf tab(text, "\t"), comment(text, kCommentOpen);
  CarefulText out(write);
  std::vector<char> buffer;
  std::string scratch;
  LineEnds ends(text);
  bool break_inside = false;  // the last line break lay inside a span
  std::size_t next_report = kChunk;
  const auto report = [&](std::size_t done) {
    if (after_chunk == nullptr || done < next_report) return;
    (*after_chunk)(done, out.size());
    next_report = done + kChunk;
  };

  for (std::size_t p = 0; p < text.size();) {
    // Whole lines up to the one that holds the next tab, comment or span join as a chunk.
    const std::size_t special =
        std::min({tab.From(p), comment.From(p), kept.NextBegin(p, text.size()),
                  code.NextBegin(p, text.size())});
    const std::size_t reach = std::min(special, p + kChunk);
    const std::size_t last_end = FindLastLineEnd(text, p, reach);
    std::size_t stop = last_end == reach ? p : last_end + 1;
    if (special > p + kChunk && stop == p) stop = reach;
    if (!break_inside && stop > p) {
      const std::string_view chunk = text.substr(p, stop - p);
      out.JoinChunk(CompressChunk(chunk, buffer));
      p = stop;
      report(p);
      continue;
    }
    // One line by the careful rules.
    const std::size_t end = ends.After(p);
    const std::size_t next = NextLine(text, end);
    const std::string_view raw = text.substr(p, end - p);
    const bool is_kept = kept.Touches(p, next) || literal.Touches(p, next);
    const bool is_code = !is_kept && code.Touches(p, next);
    const std::string_view line = is_kept   ? raw
                                  : is_code ? CleanCode(raw, scratch)
                                            : CleanCarefully(raw, scratch);
    out.Join(line, is_kept, break_inside);
    break_inside = kept.Holds(end, next) || code.Holds(end, next);
    p = next;
    report(p);
  }
  out.Finish();
  if (after_chunk != nullptr) (*after_chunk)(text.size(), out.size());
  return out.size();
}

std::vector<PageWarning> CarefulWarnings(std::string_view text, const LinkedSheets& linked) {
  const std::vector<CssSource> sources = FindCssSources(text);
  std::vector<PageWarning> warnings;
  if (!sources.empty()) NoteUnread(text, ReadPageCss(text, sources, linked), &warnings);
  return warnings;
}

}  // namespace tarvik
