#pragma once

// The markup scanner under the page analysis and careful mode: it follows an HTML page the
// way a browser's tokenizer does (tags with quoted attribute values, comments, raw text in
// <script>, <style>, <textarea>, <title>, <xmp>, ...), and tells an observer what it passes
// through. It builds no tree; only <pre> and <listing> are tracked as open elements, since
// their content is ordinary markup that they enclose.
//
// The observer has these members, each called with the bytes concerned:
//   Text(b, e)                 text outside raw-text elements
//   Tag(b, e)                  a whole tag, a doctype or a bogus comment, '<' through '>'
//   Comment(b, e)              a comment, "<!--" through its end
//   Open(element, start, body) an element of interest begins: its '<' and its content
//   Close(element, end)        it ends: the '<' of its end tag, or the page's end
//   Raw(element, b, e)         content of a raw-text element of interest
// and may have these, which only observers that look for CSS have:
//   Link(start, end)           a <link> start tag, its '<' and one past its '>'
//   Styled(start, end)         a start tag with a style attribute, the same
// Positions are offsets in the page; b and e point into the bytes scanned.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarvik::scan {

enum class Element : unsigned char {
  kNone,
  kPre,
  kListing,
  kXmp,
  kPlaintext,
  kTextarea,
  kScript,
  kStyle,
  kOtherRaw,  // <title>, <iframe>, <noembed>, <noframes>: raw text of no interest
};

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline bool IsAsciiLetter(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
inline char Lower(char c) { return static_cast<unsigned char>(c - 'A') < 26 ? c | 0x20 : c; }

// Whether s[0, n) holds `lower` (lower case) in any case at its start.
inline bool StartsWithNoCase(const char* s, std::size_t n, std::string_view lower) {
  if (n < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// The element a start tag's name opens, for the names that matter here.
inline Element ElementNamed(std::string_view name) {
  // Most tags are none of these; their first letter tells.
  if (name.size() < 3) return Element::kNone;
  switch (name[0]) {
    case 'i':
    case 'l':
    case 'n':
    case 'p':
    case 's':
    case 't':
    case 'x':
      break;
    default:
      return Element::kNone;
  }
  switch (name.size()) {
    case 3:
      if (name == "pre") return Element::kPre;
      if (name == "xmp") return Element::kXmp;
      break;
    case 5:
      if (name == "style") return Element::kStyle;
      if (name == "title") return Element::kOtherRaw;
      break;
    case 6:
      if (name == "script") return Element::kScript;
      if (name == "iframe") return Element::kOtherRaw;
      break;
    case 7:
      if (name == "listing") return Element::kListing;
      if (name == "noembed") return Element::kOtherRaw;
      break;
    case 8:
      if (name == "textarea") return Element::kTextarea;
      if (name == "noframes") return Element::kOtherRaw;
      break;
    case 9:
      if (name == "plaintext") return Element::kPlaintext;
      break;
    default:
      break;
  }
  return Element::kNone;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The first c in s[from, n), or kNone. Markup puts most bytes that matter a few bytes
// apart, closer than a call to memchr pays for itself, so the first bytes are searched
// eight at a time here.
inline std::size_t Find(const char* s, std::size_t from, std::size_t n, char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t pattern = static_cast<unsigned char>(c) * kOnes;
  const std::size_t near = from + 64 < n ? from + 64 : n;
  std::size_t p = from;
  for (; p + 8 <= near; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + p, 8);
    const std::uint64_t x = word ^ pattern;
    // The lowest flag marks the first byte equal to c; flags above it may be false.
    const std::uint64_t flags = (x - kOnes) & ~x & kHighs;
    if (flags == 0) continue;
    if constexpr (std::endian::native == std::endian::little) {
      return p + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
    }
    break;
  }
  for (; p < near; ++p) {
    if (s[p] == c) return p;
  }
  if (near == n) return kNone;
  const void* hit = std::memchr(s + near, c, n - near);
  return hit == nullptr ? kNone : static_cast<std::size_t>(static_cast<const char*>(hit) - s);
}

// What ends the parts of a tag: its name, an attribute's name, a value without quotes.
// Between attributes, blanks and '/' are skipped.
enum : unsigned char { kEndsName = 1, kEndsAttributeName = 2, kEndsValue = 4, kBetween = 8 };
inline constexpr auto kTagStops = [] {
  std::array<unsigned char, 256> stops{};
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) {
    stops[c] = kEndsName | kEndsAttributeName | kEndsValue | kBetween;
  }
  stops['/'] = kEndsName | kEndsAttributeName | kBetween;
  stops['>'] = kEndsName | kEndsAttributeName | kEndsValue;
  stops['='] = kEndsAttributeName;
  return stops;
}();
inline bool Ends(char c, unsigned char part) {
  return (kTagStops[static_cast<unsigned char>(c)] & part) != 0;
}

// Where the tag whose name starts at s[p] ends (one past its '>'), or kNone when s[0, n)
// ends first. Its lower-case name, cut at 16 bytes, goes to `name`. Attribute values in
// quotes may hold '>'; everything else follows the tokenizer's attribute states. With
// kFindStyle, `styled` tells whether an attribute is named "style" in any case.
template <bool kFindStyle = false>
inline std::size_t TagEnd(const char* s, std::size_t n, std::size_t p, char (&name)[16],
                          std::size_t& name_length, bool* styled = nullptr) {
  const std::size_t name_start = p;
  while (p < n && !Ends(s[p], kEndsName)) ++p;
  name_length = p - name_start;
  for (std::size_t i = 0; i < name_length && i < sizeof name; ++i) {
    name[i] = Lower(s[name_start + i]);
  }
  for (;;) {
    while (p < n && Ends(s[p], kBetween)) ++p;
    if (p >= n) return kNone;
    if (s[p] == '>') return p + 1;
    // An attribute name; its first byte may be '='.
    const std::size_t attribute = p++;
    while (p < n && !Ends(s[p], kEndsAttributeName)) ++p;
    if constexpr (kFindStyle) {
      if (p - attribute == 5 && StartsWithNoCase(s + attribute, 5, "style")) *styled = true;
    }
    while (p < n && IsSpace(s[p])) ++p;
    if (p >= n) return kNone;
    if (s[p] != '=') continue;
    ++p;
    while (p < n && IsSpace(s[p])) ++p;
    if (p >= n) return kNone;
    if (s[p] == '"' || s[p] == '\'') {
      const std::size_t close = Find(s, p + 1, n, s[p]);
      if (close == kNone) return kNone;
      p = close + 1;
    } else if (s[p] != '>') {
      while (p < n && !Ends(s[p], kEndsValue)) ++p;
    }
  }
}

// Finds attribute `lower_name` in `tag` (a start tag, '<' through '>') and sets `value` to
// its value as the tokenizer splits it. Returns false when the tag has no such attribute.
inline bool FindAttribute(std::string_view tag, std::string_view lower_name,
                          std::string_view& value) {
  const char* s = tag.data();
  const std::size_t n = tag.size();
  std::size_t p = 1;
  while (p < n && !IsSpace(s[p]) && s[p] != '/' && s[p] != '>') ++p;
  for (;;) {
    while (p < n && (IsSpace(s[p]) || s[p] == '/')) ++p;
    if (p >= n || s[p] == '>') return false;
    const std::size_t name_start = p++;
    while (p < n && !IsSpace(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=') ++p;
    const bool wanted = p - name_start == lower_name.size() &&
                        StartsWithNoCase(s + name_start, p - name_start, lower_name);
    while (p < n && IsSpace(s[p])) ++p;
    std::size_t value_start = p;
    std::size_t value_end = p;
    if (p < n && s[p] == '=') {
      ++p;
      while (p < n && IsSpace(s[p])) ++p;
      if (p < n && (s[p] == '"' || s[p] == '\'')) {
        const char quote = s[p++];
        value_start = p;
        while (p < n && s[p] != quote) ++p;
        value_end = p;
        if (p < n) ++p;
      } else {
        value_start = p;
        while (p < n && !IsSpace(s[p]) && s[p] != '>') ++p;
        value_end = p;
      }
    }
    if (wanted) {
      value = std::string_view(s + value_start, value_end - value_start);
      return true;
    }
  }
}

template <typename Observer>
class Scanner {
 public:
  explicit Scanner(Observer& observer) : observer_(observer) {}

  // Scans s[0, n), which stands at offset `base` in the page and follows the bytes of
  // earlier calls. With `at_end`, the page ends at s[n] and everything is settled; without
  // it, s[0, n) must end with a line break, and the scan may stop at the '<' of a tag that
  // goes on in the next bytes: the returned offset (n otherwise) is where the next call
  // must begin, with those bytes again in front.
  std::size_t Scan(const char* s, std::size_t n, std::size_t base, bool at_end);

  // The element whose content the scan is in: the raw-text element, else the innermost
  // open <pre> or <listing>, else kNone.
  Element Inside() const {
    if (raw_ != Element::kNone) return raw_;
    return open_.empty() ? Element::kNone : open_.back();
  }
  // Whether the scan is inside any <pre> or <listing>, however deep.
  bool InPreformatted() const { return !open_.empty(); }
  // Whether the scan stands in markup, in no comment and no raw text; with the same open
  // elements, two scans that stand there at the same offset see the rest alike.
  bool InMarkup() const { return mode_ == Mode::kData && raw_ == Element::kNone; }
  // The open <pre> and <listing>, outermost first.
  const std::vector<Element>& OpenElements() const { return open_; }
  // Goes on as if `element`, a <pre> or <listing>, were open.
  void AssumeOpen(Element element) { open_.push_back(element); }

 private:
  enum class Mode : unsigned char { kData, kComment, kRaw, kScript, kEscaped, kDoubleEscaped };

  std::size_t ScanRaw(const char* s, std::size_t n, std::size_t p, std::size_t base);
  std::size_t ScanScript(const char* s, std::size_t n, std::size_t p, std::size_t base);
  // At s[p] == '<' in data: the end of the markup there, p itself when it is text, or kNone
  // when the bytes end first.
  std::size_t Markup(const char* s, std::size_t n, std::size_t p, std::size_t base, bool at_end);
  std::size_t CommentEnd(const char* s, std::size_t n, std::size_t body) const;
  void StartTag(std::string_view name, std::size_t start, std::size_t end);
  void EndTag(std::string_view name, std::size_t start);
  bool EndTagAt(const char* s, std::size_t n, std::size_t p) const {
    return p + 2 + raw_name_.size() < n && s[p + 1] == '/' &&
           StartsWithNoCase(s + p + 2, n - p - 2, raw_name_) &&
           (IsSpace(s[p + 2 + raw_name_.size()]) || s[p + 2 + raw_name_.size()] == '/' ||
            s[p + 2 + raw_name_.size()] == '>');
  }

  Observer& observer_;
  Mode mode_ = Mode::kData;
  Element raw_ = Element::kNone;
  std::string_view raw_name_;
  std::vector<Element> open_;
};

template <typename Observer>
std::size_t Scanner<Observer>::Scan(const char* s, std::size_t n, std::size_t base, bool at_end) {
  std::size_t p = 0;
  for (;;) {
    switch (mode_) {
      case Mode::kComment: {
        const std::size_t end = CommentEnd(s, n, p);
        observer_.Comment(s + p, s + (end == kNone ? n : end));
        if (end == kNone) {
          p = n;
          break;
        }
        mode_ = Mode::kData;
        p = end;
        continue;
      }
      case Mode::kRaw:
        p = ScanRaw(s, n, p, base);
        if (mode_ != Mode::kData) break;
        continue;
      case Mode::kScript:
      case Mode::kEscaped:
      case Mode::kDoubleEscaped:
        p = ScanScript(s, n, p, base);
        if (mode_ == Mode::kData) continue;
        break;
      case Mode::kData: {
        std::size_t text = p;
        while (p < n) {
          const std::size_t lt = Find(s, p, n, '<');
          if (lt == kNone) {
            p = n;
            break;
          }
          p = lt;
          // The text before goes first, as the markup may close the element it is in.
          if (p > text) observer_.Text(s + text, s + p);
          text = p;
          const std::size_t end = Markup(s, n, p, base, at_end);
          if (end == p) {
            ++p;
            continue;
          }
          if (end == kNone) {
            // A tag the bytes do not finish: at the page's end it is dropped, as browsers
            // do; otherwise the next call sees it whole.
            if (!at_end) return p;
            text = p = n;
            break;
          }
          p = end;
          text = p;
          if (mode_ != Mode::kData) break;
        }
        if (mode_ != Mode::kData) continue;
        if (p > text) observer_.Text(s + text, s + p);
        break;
      }
    }
    break;
  }
  if (at_end) {
    if (raw_ != Element::kNone && raw_ != Element::kOtherRaw) observer_.Close(raw_, base + n);
    while (!open_.empty()) {
      observer_.Close(open_.back(), base + n);
      open_.pop_back();
    }
  }
  return n;
}

template <typename Observer>
std::size_t Scanner<Observer>::CommentEnd(const char* s, std::size_t n, std::size_t body) const {
  for (std::size_t q = body; q < n; ++q) {
    q = Find(s, q, n, '>');
    if (q == kNone) return kNone;
    if (q >= body + 2 && s[q - 1] == '-' && s[q - 2] == '-') return q + 1;
    if (q >= body + 3 && s[q - 1] == '!' && s[q - 2] == '-' && s[q - 3] == '-') return q + 1;
  }
  return kNone;
}

template <typename Observer>
std::size_t Scanner<Observer>::Markup(const char* s, std::size_t n, std::size_t p, std::size_t base,
                                      bool at_end) {
  if (p + 1 >= n) return at_end ? p : kNone;
  const char c = s[p + 1];
  char name[16];
  std::size_t name_length = 0;
  auto bogus_comment = [&](std::size_t from) -> std::size_t {
    const void* gt = std::memchr(s + from, '>', n - from);
    if (gt == nullptr) {
      if (!at_end) return kNone;
      observer_.Tag(s + p, s + n);
      return n;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(gt) - s) + 1;
    observer_.Tag(s + p, s + end);
    return end;
  };
  if (c == '!') {
    if (p + 3 < n && s[p + 2] == '-' && s[p + 3] == '-') {
      const std::size_t body = p + 4;
      std::size_t end;
      if (body < n && s[body] == '>') {
        end = body + 1;
      } else if (body + 1 < n && s[body] == '-' && s[body + 1] == '>') {
        end = body + 2;
      } else {
        end = CommentEnd(s, n, body);
      }
      if (end == kNone) {
        // A comment over several lines: what follows, up to its end, is comment.
        observer_.Comment(s + p, s + n);
        mode_ = Mode::kComment;
        return n;
      }
      observer_.Comment(s + p, s + end);
      return end;
    }
    if (p + 3 >= n && !at_end) return kNone;
    return bogus_comment(p + 2);
  }
  if (c == '/') {
    if (p + 2 >= n) return at_end ? p : kNone;
    const char d = s[p + 2];
    if (d == '>') return p + 3;
    if (!IsAsciiLetter(d)) return bogus_comment(p + 2);
    const std::size_t end = TagEnd(s, n, p + 2, name, name_length);
    if (end == kNone) return kNone;
    observer_.Tag(s + p, s + end);
    if (name_length <= sizeof name) EndTag({name, name_length}, base + p);
    return end;
  }
  if (c == '?') return bogus_comment(p + 1);
  if (!IsAsciiLetter(c)) return p;
  constexpr bool kFindsStyle = requires(Observer & o) { o.Styled(std::size_t{}, std::size_t{}); };
  bool styled = false;
  const std::size_t end = TagEnd<kFindsStyle>(s, n, p + 1, name, name_length, &styled);
  if (end == kNone) return kNone;
  observer_.Tag(s + p, s + end);
  if constexpr (kFindsStyle) {
    if (styled) observer_.Styled(base + p, base + end);
  }
  if (name_length <= sizeof name) StartTag({name, name_length}, base + p, base + end);
  return end;
}

template <typename Observer>
void Scanner<Observer>::StartTag(std::string_view name, std::size_t start, std::size_t end) {
  const Element element = ElementNamed(name);
  switch (element) {
    case Element::kNone:
      if constexpr (requires(Observer & o) { o.Link(start, end); }) {
        if (name == "link") observer_.Link(start, end);
      }
      return;
    case Element::kPre:
    case Element::kListing:
      open_.push_back(element);
      observer_.Open(element, start, end);
      return;
    case Element::kScript:
      mode_ = Mode::kScript;
      break;
    default:
      mode_ = Mode::kRaw;
      break;
  }
  raw_ = element;
  // ElementNamed knows every name it returns, so the literal outlives the tag's bytes.
  static constexpr std::string_view kNames[] = {"title", "iframe", "noembed", "noframes"};
  switch (element) {
    case Element::kXmp:
      raw_name_ = "xmp";
      break;
    case Element::kPlaintext:
      raw_name_ = {};
      break;
    case Element::kTextarea:
      raw_name_ = "textarea";
      break;
    case Element::kScript:
      raw_name_ = "script";
      break;
    case Element::kStyle:
      raw_name_ = "style";
      break;
    default:
      for (std::string_view known : kNames) {
        if (known == name) raw_name_ = known;
      }
      break;
  }
  if (element != Element::kOtherRaw) observer_.Open(element, start, end);
}

template <typename Observer>
void Scanner<Observer>::EndTag(std::string_view name, std::size_t start) {
  const Element element = ElementNamed(name);
  if (element != Element::kPre && element != Element::kListing) return;
  std::size_t depth = open_.size();
  while (depth > 0 && open_[depth - 1] != element) --depth;
  if (depth == 0) return;
  while (open_.size() >= depth) {
    observer_.Close(open_.back(), start);
    open_.pop_back();
  }
}

template <typename Observer>
std::size_t Scanner<Observer>::ScanRaw(const char* s, std::size_t n, std::size_t p,
                                       std::size_t base) {
  const std::size_t from = p;
  if (raw_ != Element::kPlaintext) {
    while (p < n) {
      const void* lt = std::memchr(s + p, '<', n - p);
      if (lt == nullptr) break;
      p = static_cast<std::size_t>(static_cast<const char*>(lt) - s);
      if (EndTagAt(s, n, p)) {
        if (raw_ != Element::kOtherRaw) {
          observer_.Raw(raw_, s + from, s + p);
          observer_.Close(raw_, base + p);
        }
        raw_ = Element::kNone;
        mode_ = Mode::kData;
        return p;
      }
      ++p;
    }
  }
  if (raw_ != Element::kOtherRaw) observer_.Raw(raw_, s + from, s + n);
  return n;
}

template <typename Observer>
std::size_t Scanner<Observer>::ScanScript(const char* s, std::size_t n, std::size_t p,
                                          std::size_t base) {
  const std::size_t from = p;
  // The dashes seen just before p in the escaped states: "-->" leaves them.
  int dashes = 0;
  while (p < n) {
    if (mode_ == Mode::kScript) {
      const void* lt = std::memchr(s + p, '<', n - p);
      if (lt == nullptr) {
        p = n;
        break;
      }
      p = static_cast<std::size_t>(static_cast<const char*>(lt) - s);
      if (EndTagAt(s, n, p)) break;
      if (p + 3 < n && s[p + 1] == '!' && s[p + 2] == '-' && s[p + 3] == '-') {
        mode_ = Mode::kEscaped;
        dashes = 2;
        p += 4;
      } else {
        ++p;
      }
      continue;
    }
    const char c = s[p];
    if (c == '-') {
      ++dashes;
      ++p;
      continue;
    }
    if (c == '>' && dashes >= 2) {
      mode_ = Mode::kScript;
      dashes = 0;
      ++p;
      continue;
    }
    dashes = 0;
    if (c != '<') {
      ++p;
      continue;
    }
    const bool closing = p + 1 < n && s[p + 1] == '/';
    const std::size_t name_at = p + 1 + closing;
    const bool script_name =
        StartsWithNoCase(s + name_at, n - name_at, "script") && name_at + 6 < n &&
        (IsSpace(s[name_at + 6]) || s[name_at + 6] == '/' || s[name_at + 6] == '>');
    if (mode_ == Mode::kEscaped) {
      if (script_name && closing) break;
      if (script_name) {
        mode_ = Mode::kDoubleEscaped;
        p = name_at + 7;
        continue;
      }
    } else if (script_name && closing) {
      mode_ = Mode::kEscaped;
      p = name_at + 7;
      continue;
    }
    ++p;
  }
  if (p >= n) {
    observer_.Raw(Element::kScript, s + from, s + n);
    return n;
  }
  observer_.Raw(Element::kScript, s + from, s + p);
  observer_.Close(Element::kScript, base + p);
  raw_ = Element::kNone;
  mode_ = Mode::kData;
  return p;
}

}  // namespace tarvik::scan
