#include "careful.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "line_buffer.h"
#include "line_compressor.h"
#include "page_scanner.h"

namespace tarvik {

namespace {

using scan::Element;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsKept(Element element) {
  return element == Element::kPre || element == Element::kListing || element == Element::kXmp ||
         element == Element::kPlaintext || element == Element::kTextarea;
}
bool IsCode(Element element) { return element == Element::kScript || element == Element::kStyle; }

// Notes which elements a line touches.
struct LineMarks {
  bool kept = false;
  bool code = false;

  void Text(const char*, const char*) {}
  void Tag(const char*, const char*) {}
  void Comment(const char*, const char*) {}
  void Raw(Element, const char*, const char*) {}
  void Close(Element, std::size_t) {}
  void Open(Element element, std::size_t, std::size_t) {
    kept = kept || IsKept(element);
    code = code || IsCode(element);
  }
};

// Whether a comment's body (what follows "<!--") is a server-side include or a conditional
// comment, which careful mode keeps.
bool IsKeptComment(std::string_view body) {
  if (body.size() >= 2 && body[0] == '#' && scan::IsAsciiLetter(body[1])) return true;
  return body.size() >= 3 && scan::StartsWithNoCase(body.data(), body.size(), "[if");
}

// A line outside the kept elements: tabs between two non-blank bytes become one blank,
// then CleanLine cleans it with the kept comments standing aside, each as one byte that
// CleanLine passes through unchanged and that occurs nowhere else in the line.
std::string CleanCarefully(std::string_view raw) {
  // Most lines hold neither a tab nor a comment.
  if (raw.find('\t') == std::string_view::npos &&
      raw.find(kCommentOpen) == std::string_view::npos) {
    return CleanLine(raw);
  }
  std::string line;
  line.reserve(raw.size());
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
  for (std::size_t from = 0;;) {
    const std::size_t open = line.find(kCommentOpen, from);
    if (open == std::string::npos) break;
    const std::size_t close = line.find(kCommentClose, open + 1);
    if (close == std::string::npos) break;
    const std::size_t end = close + kCommentClose.size();
    const std::string_view comment = std::string_view(line).substr(open, end - open);
    if (IsKeptComment(comment.substr(kCommentOpen.size()))) spans.emplace_back(open, end);
    from = end;
  }
  if (spans.empty()) return CleanLine(line);
  bool used[256] = {};
  for (char c : line) used[static_cast<unsigned char>(c)] = true;
  int stand_in = 0x80;
  while (stand_in < 256 && used[stand_in]) ++stand_in;
  if (stand_in == 256) return CleanLine(line);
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
    return CleanLine(line);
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
  return restored;
}

// A line of a script or a style: trimmed, its tabs blanks, its comments where they are.
std::string CleanCode(std::string_view raw) {
  while (!raw.empty() && IsBlank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && IsBlank(raw.back())) raw.remove_suffix(1);
  std::string line(raw);
  std::replace(line.begin(), line.end(), '\t', ' ');
  return line;
}

}  // namespace

struct CarefulJoiner::Scan {
  LineMarks marks;
  scan::Scanner<LineMarks> scanner{marks};
  std::string pending;     // the line to scan, behind a tag that an earlier line began
  std::size_t offset = 0;  // where pending begins in the page

  bool InKept() const { return scanner.InPreformatted() || IsKept(scanner.Inside()); }
  bool InCode() const { return IsCode(scanner.Inside()); }
};

CarefulJoiner::CarefulJoiner() : scan_(std::make_unique<Scan>()) {}
CarefulJoiner::~CarefulJoiner() = default;

void CarefulJoiner::Add(std::string_view raw_line) {
  Scan& scan = *scan_;
  const bool starts_kept = scan.InKept();
  const bool starts_code = scan.InCode();
  scan.marks = {};
  // A tag that an earlier line began ends only at a '>', so lines without one are only
  // kept for it; they change nothing the scan knows.
  const bool tag_open = !scan.pending.empty();
  scan.pending += raw_line;
  scan.pending += '\n';
  if (!tag_open || raw_line.find('>') != std::string_view::npos) {
    const std::size_t done =
        scan.scanner.Scan(scan.pending.data(), scan.pending.size(), scan.offset, false);
    scan.pending.erase(0, done);
    scan.offset += done;
  }
  const bool ends_kept = scan.InKept();
  const bool ends_code = scan.InCode();

  const bool kept = starts_kept || ends_kept || scan.marks.kept;
  std::string piece;
  if (kept) {
    piece = raw_line;
  } else if (starts_code || ends_code || scan.marks.code) {
    piece = CleanCode(raw_line);
  } else {
    piece = CleanCarefully(raw_line);
  }
  if (text_.empty()) {
    JoinLine(text_, piece);
    if (!text_.empty()) break_inside_ = false;
  } else if (kept || !piece.empty()) {
    if (break_inside_) {
      text_ += '\n';
      text_ += piece;
    } else if (piece.empty()) {
      text_ += ' ';
    } else {
      JoinLine(text_, piece);
    }
    break_inside_ = false;
  }
  break_inside_ = break_inside_ || ends_kept || ends_code;
}

std::string CompressCarefully(std::string_view page) {
  LineBuffer lines;
  lines.Load(page);
  CarefulJoiner joiner;
  lines.ForEachLine([&](std::string_view line) { joiner.Add(line); });
  return std::string(joiner.Text());
}

}  // namespace tarvik
