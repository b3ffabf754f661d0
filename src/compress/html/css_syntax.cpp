/*
 * Splits CSS text into tokens, groups them into rules and notes which rules keep line breaks and
 * which elements those rules may mark. ReadSheet and DeclarationsKeepBreaks each build a Reader
 * for one text; the Reader pulls tokens one at a time from its Tokenizer and fills a Sheet with
 * rules and import addresses. Nothing is stored as a token list, so the Reader looks ahead by
 * remembering a position and seeking back to it. Nested rules take their parent's targets, so a
 * rule enters the Sheet before its block is read. Broken CSS is never an error: each reader has a
 * defined way to go on.
 */
#include "css_syntax.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace tarvik::css {

namespace {

enum class T : unsigned char {
  kIdent,
  kFunction,
  kAtKeyword,
  kHash,
  kString,
  kBadString,
  kUrl,
  kBadUrl,
  kDelim,
  kNumber,
  kPercentage,
  kDimension,
  kWhitespace,
  kCdo,
  kCdc,
  kColon,
  kSemicolon,
  kComma,
  kOpenSquare,
  kCloseSquare,
  kOpenParen,
  kCloseParen,
  kOpenCurly,
  kCloseCurly,
  kEnd,
};

struct Token {
  T type = T::kEnd;
  // A name or a string's or URL's text with escapes undone; a delimiter's byte; a number's
  // bytes as written.
  std::string value;
  std::string unit;  // a dimension's
};

// Lies outside 0 to 255, so it differs from every byte, a NUL included. The character tests below
// are all false for it, which is what ends the loops that run over digits, names and white space.
constexpr int kEof = -1;

bool IsNewline(int c) { return c == '\n' || c == '\r' || c == '\f'; }
bool IsWhitespace(int c) { return IsNewline(c) || c == ' ' || c == '\t'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHex(int c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// A NUL reads as U+FFFD, which is not ASCII, as is every byte of a UTF-8 sequence.
bool IsNameStart(int c) {
  // OR with 0x20 folds 'A'-'Z' onto 'a'-'z'. The text need not be decoded: each byte of a
  // multi-byte character is 0x80 or more and so counts as part of a name.
  return (c >= 0 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) || c == '_' || c >= 0x80 || c == 0;
}
bool IsName(int c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }
bool IsNonPrintable(int c) {
  return (c >= 1 && c <= 8) || c == 0x0b || (c >= 0x0e && c <= 0x1f) || c == 0x7f;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
// Folds ASCII letters only and leaves UTF-8 bytes as they are. Names compared with the literals in
// this code must pass through here first.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), LowerAscii);
  return text;
}

// Takes a code point that UTF-8 can hold; Escape replaces surrogates and values past 0x10ffff
// before it calls. For example, 0xe9 takes the second branch and gives the bytes 0xc3 0xa9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}
constexpr std::uint32_t kReplacement = 0xfffd;

// Reads tokens on demand from a view, so the text must outlive it. Its whole state is the position
// p_, which makes going back cheap: after Seek to the start of a token, Next gives that token
// again.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : s_(text) {}

  std::size_t pos() const { return p_; }
  // The position must be a token's start and must not lie past the text's end, where the substr
  // calls in Next would throw.
  void Seek(std::size_t p) { p_ = p; }

  // The next token, comments skipped.
  Token Next() {
    SkipComments();
    Token token;
    const int c = At(p_);
    // The default token is kEnd and the position stays put, so further calls at the end give kEnd
    // again.
    if (c == kEof) return token;
    if (IsWhitespace(c)) {
      while (IsWhitespace(At(p_))) ++p_;
      token.type = T::kWhitespace;
      return token;
    }
    switch (c) {
      case '"':
      case '\'':
        ++p_;
        return String(static_cast<char>(c));
      case '#':
        // Any name byte will do after '#', a digit too, so "#1a" is a hash, while "#" before a
        // space is a plain delimiter.
        if (IsName(At(p_ + 1)) || ValidEscape(p_ + 1)) {
          ++p_;
          token.type = T::kHash;
          token.value = Name();
          return token;
        }
        return Delim();
      case '(':
        return Single(T::kOpenParen);
      case ')':
        return Single(T::kCloseParen);
      case '[':
        return Single(T::kOpenSquare);
      case ']':
        return Single(T::kCloseSquare);
      case '{':
        return Single(T::kOpenCurly);
      case '}':
        return Single(T::kCloseCurly);
      case ',':
        return Single(T::kComma);
      case ':':
        return Single(T::kColon);
      case ';':
        return Single(T::kSemicolon);
      case '+':
      case '.':
        return StartsNumber(p_) ? Numeric() : Delim();
      case '-':
        if (StartsNumber(p_)) return Numeric();
        // Must come before the StartsName test: "--" also starts a name, so "-->" would otherwise
        // read as the identifier "--" and a '>'.
        if (At(p_ + 1) == '-' && At(p_ + 2) == '>') {
          p_ += 3;
          token.type = T::kCdc;
          return token;
        }
        if (StartsName(p_)) return IdentLike();
        return Delim();
      case '<':
        if (s_.substr(p_, 4) == "<!--") {
          p_ += 4;
          token.type = T::kCdo;
          return token;
        }
        return Delim();
      case '@':
        if (StartsName(p_ + 1)) {
          ++p_;
          token.type = T::kAtKeyword;
          token.value = Name();
          return token;
        }
        return Delim();
      case '\\':
        if (ValidEscape(p_)) return IdentLike();
        return Delim();
      default:
        break;
    }
    if (IsDigit(c)) return Numeric();
    if (IsNameStart(c)) return IdentLike();
    return Delim();
  }

 private:
  int At(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : kEof; }

  void SkipComments() {
    // A loop, since one comment may directly follow another. A comment that is never closed takes
    // the rest of the text.
    while (s_.substr(p_, 2) == "/*") {
      const std::size_t end = s_.find("*/", p_ + 2);
      p_ = end == std::string_view::npos ? s_.size() : end + 2;
    }
  }

  // One line break, CR LF being one.
  void SkipNewline() {
    if (At(p_) == '\r' && At(p_ + 1) == '\n') ++p_;
    ++p_;
  }

  Token Single(T type) {
    ++p_;
    Token token;
    token.type = type;
    return token;
  }
  Token Delim() {
    Token token;
    token.type = T::kDelim;
    token.value = std::string(1, s_[p_++]);
    return token;
  }

  // A backslash at the very end of the text counts as valid, as kEof is no newline; Escape then
  // writes U+FFFD for it.
  bool ValidEscape(std::size_t i) const { return At(i) == '\\' && !IsNewline(At(i + 1)); }
  bool StartsName(std::size_t i) const {
    const int c = At(i);
    if (c == '-') return IsNameStart(At(i + 1)) || At(i + 1) == '-' || ValidEscape(i + 1);
    if (c == '\\') return ValidEscape(i);
    return IsNameStart(c);
  }
  // Tells "+.5" and "-1" from a lone sign or dot by looking at most two bytes past the start;
  // nothing is consumed.
  bool StartsNumber(std::size_t i) const {
    int c = At(i);
    if (c == '+' || c == '-') c = At(++i);
    if (c == '.') return IsDigit(At(i + 1));
    return IsDigit(c);
  }

  // After a backslash that makes a valid escape.
  void Escape(std::string& out) {
    const int c = At(p_);
    if (c == kEof) {
      AppendUtf8(out, kReplacement);
      return;
    }
    if (!IsHex(c)) {
      if (c == 0) {
        AppendUtf8(out, kReplacement);
      } else {
        // For a character of several bytes this takes the first only; the others are 0x80 or more,
        // and the caller's loop adds them as ordinary bytes.
        out += s_[p_];
      }
      ++p_;
      return;
    }
    // At most six hex digits are read, so the value cannot overflow. "\70 re" gives 7 * 16 + 0 =
    // 112, which is 'p', and with the space dropped below the name reads "pre".
    std::uint32_t cp = 0;
    for (int digits = 0; digits < 6 && IsHex(At(p_)); ++digits, ++p_) {
      const int h = At(p_);
      cp = cp * 16 + static_cast<std::uint32_t>(IsDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    // One white space after the digits belongs to the escape and ends it, so that a hex digit can
    // follow as text. SkipNewline takes CR LF as one.
    if (IsWhitespace(At(p_))) SkipNewline();
    if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = kReplacement;
    AppendUtf8(out, cp);
  }

  // Appends the byte at p_ and moves on. Callers have checked that p_ is inside the text.
  void NameByte(std::string& out) {
    if (s_[p_] == '\0') {
      AppendUtf8(out, kReplacement);
    } else {
      out += s_[p_];
    }
    ++p_;
  }

  std::string Name() {
    std::string name;
    for (;;) {
      const int c = At(p_);
      if (IsName(c)) {
        NameByte(name);
      } else if (ValidEscape(p_)) {
        ++p_;
        Escape(name);
      } else {
        return name;
      }
    }
  }

  // Called only where StartsNumber holds or at a digit. The number is kept as written, sign
  // included, and is not converted.
  Token Numeric() {
    const std::size_t from = p_;
    if (At(p_) == '+' || At(p_) == '-') ++p_;
    while (IsDigit(At(p_))) ++p_;
    if (At(p_) == '.' && IsDigit(At(p_ + 1))) {
      p_ += 2;
      while (IsDigit(At(p_))) ++p_;
    }
    const int e = At(p_);
    if (e == 'e' || e == 'E') {
      const int next = At(p_ + 1);
      // An 'e' is an exponent only when a digit follows, with or without a sign. "1e3" is a
      // number, while "1em" fails the test here and becomes 1 with the unit "em".
      if (IsDigit(next) || ((next == '+' || next == '-') && IsDigit(At(p_ + 2)))) {
        p_ += 2;
        while (IsDigit(At(p_))) ++p_;
      }
    }
    Token token;
    token.value = std::string(s_.substr(from, p_ - from));
    if (StartsName(p_)) {
      token.type = T::kDimension;
      token.unit = Name();
    } else if (At(p_) == '%') {
      ++p_;
      token.type = T::kPercentage;
    } else {
      token.type = T::kNumber;
    }
    return token;
  }

  // Reads a name, then decides by the next byte: without a '(' directly after it, it is an
  // identifier. An unquoted url( is read whole as one token, since its text follows rules of its
  // own.
  Token IdentLike() {
    Token token;
    token.value = Name();
    if (At(p_) != '(') {
      token.type = T::kIdent;
      return token;
    }
    ++p_;
    token.type = T::kFunction;
    if (Lower(token.value) != "url") return token;
    while (IsWhitespace(At(p_)) && IsWhitespace(At(p_ + 1))) ++p_;
    // The loop above leaves at most one white space before the address. When a quote follows, the
    // token is an ordinary function and its string comes as a token of its own, which
    // Reader::FunctionString collects.
    const int c = IsWhitespace(At(p_)) ? At(p_ + 1) : At(p_);
    if (c == '"' || c == '\'') return token;
    return Url();
  }

  // Starts after the opening quote. A string cut off by the end of the text is still a string,
  // with what was read.
  Token String(char quote) {
    Token token;
    token.type = T::kString;
    for (;;) {
      const int c = At(p_);
      if (c == kEof) return token;
      if (c == quote) {
        ++p_;
        return token;
      }
      // The newline is left unread, so reading goes on from the next line and a missing quote
      // spoils no more than its own line.
      if (IsNewline(c)) {
        token.type = T::kBadString;
        token.value.clear();
        return token;
      }
      if (c == '\\') {
        ++p_;
        if (At(p_) == kEof) continue;
        // A backslash before a line break continues the string and adds nothing to its value.
        if (IsNewline(At(p_))) {
          SkipNewline();
          continue;
        }
        Escape(token.value);
        continue;
      }
      NameByte(token.value);
    }
  }

  // Starts after "url(". White space is allowed only at the two ends of the address; anything but
  // ')' or the end after it makes the URL bad.
  Token Url() {
    Token token;
    token.type = T::kUrl;
    while (IsWhitespace(At(p_))) ++p_;
    for (;;) {
      const int c = At(p_);
      if (c == kEof) return token;
      if (c == ')') {
        ++p_;
        return token;
      }
      if (IsWhitespace(c)) {
        while (IsWhitespace(At(p_))) ++p_;
        if (At(p_) == ')') {
          ++p_;
          return token;
        }
        if (At(p_) == kEof) return token;
        return BadUrl();
      }
      if (c == '"' || c == '\'' || c == '(' || IsNonPrintable(c)) return BadUrl();
      if (c == '\\') {
        if (!ValidEscape(p_)) return BadUrl();
        ++p_;
        Escape(token.value);
        continue;
      }
      NameByte(token.value);
    }
  }

  // Skips to the ')' so that what is left of a broken address, a '{' for instance, is not taken
  // for structure. An escaped "\)" does not end it.
  Token BadUrl() {
    for (;;) {
      const int c = At(p_);
      if (c == kEof) break;
      if (c == ')') {
        ++p_;
        break;
      }
      if (ValidEscape(p_)) {
        ++p_;
        std::string ignored;
        Escape(ignored);
        continue;
      }
      ++p_;
    }
    Token token;
    token.type = T::kBadUrl;
    return token;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

// A function's '(' is part of its token, so kFunction falls to the default and closes with ')'
// like a plain parenthesis.
T Mirror(T open) {
  switch (open) {
    case T::kOpenSquare:
      return T::kCloseSquare;
    case T::kOpenCurly:
      return T::kCloseCurly;
    default:
      return T::kCloseParen;
  }
}
bool Opens(T type) {
  return type == T::kOpenSquare || type == T::kOpenParen || type == T::kOpenCurly ||
         type == T::kFunction;
}

// A token as a normalized selector writes it.
void Write(const Token& token, std::string& out) {
  switch (token.type) {
    case T::kIdent:
      out += token.value;
      break;
    case T::kFunction:
      out += token.value;
      out += '(';
      break;
    case T::kAtKeyword:
      out += '@';
      out += token.value;
      break;
    case T::kHash:
      out += '#';
      out += token.value;
      break;
    case T::kString:
      // Double quotes whatever the source used, so 'a' and "a" are written alike.
      out += '"';
      out += token.value;
      out += '"';
      break;
    case T::kBadString:
      out += "<bad-string>";
      break;
    case T::kUrl:
      out += "url(";
      out += token.value;
      out += ')';
      break;
    case T::kBadUrl:
      out += "<bad-url>";
      break;
    case T::kDelim:
    case T::kNumber:
      out += token.value;
      break;
    case T::kPercentage:
      out += token.value;
      out += '%';
      break;
    case T::kDimension:
      out += token.value;
      out += token.unit;
      break;
    case T::kWhitespace:
      // Two white space tokens can follow each other when a comment stood between them; they still
      // give one space.
      if (!out.empty() && out.back() != ' ') out += ' ';
      break;
    case T::kCdo:
      out += "<!--";
      break;
    case T::kCdc:
      out += "-->";
      break;
    case T::kColon:
      out += ':';
      break;
    case T::kSemicolon:
      out += ';';
      break;
    case T::kComma:
      out += ',';
      break;
    case T::kOpenSquare:
      out += '[';
      break;
    case T::kCloseSquare:
      out += ']';
      break;
    case T::kOpenParen:
      out += '(';
      break;
    case T::kCloseParen:
      out += ')';
      break;
    case T::kOpenCurly:
      out += '{';
      break;
    case T::kCloseCurly:
      out += '}';
      break;
    case T::kEnd:
      break;
  }
}

// A component value of a rule's prelude at its top level; a block or a function is one.
struct Piece {
  // For a block or a function, only the opening token is kept here, so a comma or '>' inside
  // :is(...) or [...] never looks like one at the top level.
  T type;
  std::string value;
};

bool IsDelim(const Piece& piece, char c) {
  return piece.type == T::kDelim && piece.value.size() == 1 && piece.value[0] == c;
}

// What the last compound of pieces[from, to), one complex selector, says; `parent` stands
// for "&" in a nested rule (null at the top level).
void AddTargets(const std::vector<Piece>& pieces, std::size_t from, std::size_t to,
                const std::vector<Target>* parent, std::vector<Target>& targets) {
  while (to > from && pieces[to - 1].type == T::kWhitespace) --to;
  // Moves past every combinator, so start ends at the last compound. In "ul > li.Note:hover" that
  // is "li.Note:hover", whose target is the class "note".
  std::size_t start = from;
  for (std::size_t i = from; i < to; ++i) {
    const Piece& piece = pieces[i];
    if (piece.type == T::kWhitespace || IsDelim(piece, '>') || IsDelim(piece, '+') ||
        IsDelim(piece, '~')) {
      start = i + 1;
    }
  }
  // Used whenever the compound cannot be pinned to a name, so that the caller learns of a selector
  // it cannot match instead of losing it.
  const Target unread{Target::kUnread, {}};
  std::optional<std::string> type, id, klass;
  bool nest = false;
  bool readable = start < to;
  for (std::size_t i = start; i < to && readable; ++i) {
    const Piece& piece = pieces[i];
    if (i == start && piece.type == T::kIdent) {
      type = Lower(piece.value);
    } else if (IsDelim(piece, '*') && i == start) {
    } else if (IsDelim(piece, '&')) {
      nest = true;
    } else if (IsDelim(piece, '.') && i + 1 < to && pieces[i + 1].type == T::kIdent) {
      // The first class is enough: each name in a compound narrows it, so marking by one of them
      // covers all the elements that the whole compound matches.
      if (!klass) klass = Lower(pieces[i + 1].value);
      ++i;
    } else if (piece.type == T::kHash) {
      if (!id) id = Lower(piece.value);
    } else if (piece.type == T::kColon) {
      // Pseudo-classes and pseudo-elements are passed over, as ignoring them can only widen the
      // match. A second colon is taken here, so "p::before" gives the type "p".
      if (i + 1 < to && pieces[i + 1].type == T::kColon) ++i;
      if (i + 1 < to && (pieces[i + 1].type == T::kIdent || pieces[i + 1].type == T::kFunction)) {
        ++i;
      } else {
        readable = false;
      }
    } else if (piece.type != T::kOpenSquare) {
      // An attribute selector's '[' is let through and ignored. Anything else, such as the '|' of
      // a namespace, makes the whole selector unread.
      readable = false;
    }
  }
  if (!readable) {
    targets.push_back(unread);
  } else if (klass) {
    targets.push_back({Target::kClass, *klass});
  } else if (id) {
    targets.push_back({Target::kId, *id});
  } else if (type) {
    targets.push_back({Target::kType, *type});
  } else if (nest && parent != nullptr) {
    // A bare "&" means the elements of the outer rule, so its targets are copied. A name beside
    // it, as in "&.note", has already won above.
    targets.insert(targets.end(), parent->begin(), parent->end());
  } else {
    // Reached by "*", ":hover" or "[hidden]" standing alone, which name no class, id or type, and
    // by "&" without an outer rule.
    targets.push_back(unread);
  }
}

// At-rules whose block holds style rules. Their conditions are not evaluated, so a rule within
// @media print counts like any other. The name must be in lower case.
bool IsGroupingRule(const std::string& name) {
  static constexpr std::string_view kNames[] = {"media",     "supports",      "layer",
                                                "container", "document",      "-moz-document",
                                                "scope",     "starting-style"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// A recursive descent over the tokens. Rules, QualifiedRule, AtRule and Contents call each other
// and share tokens_ and sheet_. Each leaves the position where its caller goes on, so who consumes
// a '}' matters. One Reader serves one read, as ReadSheet moves the sheet out.
class Reader {
 public:
  explicit Reader(std::string_view text) : tokens_(text) {}

  Sheet ReadSheet() {
    Rules(true, kNoParent);
    return std::move(sheet_);
  }

  // A style attribute has no selector, so an empty rule at index 0 stands for it. Rules nested in
  // the text get indexes of their own and do not affect the answer.
  bool ReadDeclarations() {
    sheet_.rules.push_back({});
    Contents(0, false);
    return sheet_.rules[0].keeps_breaks;
  }

 private:
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

  // Skips what follows an opening token up to its mirror, or the end.
  void SkipBlock(T open, std::string* out = nullptr) {
    const T close = Mirror(open);
    for (;;) {
      const Token token = tokens_.Next();
      if (token.type == T::kEnd) return;
      if (out != nullptr) Write(token, *out);
      // Only the matching closer ends the block; a stray one of another kind is passed over, and
      // an inner block is skipped by recursion.
      if (token.type == close) return;
      if (Opens(token.type)) SkipBlock(token.type, out);
    }
  }

  // The rules of the sheet's top level, or of a grouping rule's block there.
  void Rules(bool top, std::size_t parent) {
    for (;;) {
      Token token = tokens_.Next();
      switch (token.type) {
        case T::kEnd:
          return;
        case T::kWhitespace:
          continue;
        case T::kCloseCurly:
          if (!top) return;
          break;
        case T::kCdo:
        case T::kCdc:
          // "<!--" and "-->" are ignored at the top level only; within a block they become part of
          // a selector.
          if (top) continue;
          break;
        case T::kAtKeyword:
          AtRule(Lower(token.value), top, parent, false);
          continue;
        default:
          break;
      }
      QualifiedRule(std::move(token), parent, !top, false);
    }
  }

  // A qualified rule whose first token is `first`. One in a block ends at the block's '}',
  // which it leaves to the block; a nested one, in a style rule's block, also at a ';'.
  void QualifiedRule(Token first, std::size_t parent, bool in_block, bool nested) {
    std::vector<Piece> pieces;
    std::string selector;
    for (Token token = std::move(first);; token = tokens_.Next()) {
      switch (token.type) {
        case T::kEnd:
          return;
        case T::kOpenCurly: {
          while (!selector.empty() && selector.back() == ' ') selector.pop_back();
          StyleRule rule;
          rule.selector = std::move(selector);
          const std::vector<Target>* outer =
              parent == kNoParent ? nullptr : &sheet_.rules[parent].targets;
          std::size_t from = 0;
          // Runs one step past the last piece, so the selector after the last comma is added too.
          // An empty one, as in "a, {", gives an unread target.
          for (std::size_t i = 0; i <= pieces.size(); ++i) {
            if (i == pieces.size() || pieces[i].type == T::kComma) {
              AddTargets(pieces, from, i, outer, rule.targets);
              from = i + 1;
            }
          }
          // Blocks are passed on by index, not by reference: nested rules grow this vector and may
          // move its elements. The outer pointer is not used after this line.
          sheet_.rules.push_back(std::move(rule));
          Contents(sheet_.rules.size() - 1, true);
          return;
        }
        case T::kSemicolon:
          // Ends a broken declaration that was retried as a nested rule, so that the declarations
          // after it are still read.
          if (nested) return;
          break;
        case T::kCloseCurly:
          if (in_block) {
            // '}' is a single byte, so one step back makes the enclosing block read it again as
            // its own end.
            tokens_.Seek(tokens_.pos() - 1);
            return;
          }
          break;
        default:
          break;
      }
      if (token.type == T::kWhitespace && selector.empty()) continue;
      Write(token, selector);
      pieces.push_back({token.type, token.value});
      // The block's text goes to the selector but not to pieces, which keeps the block a single
      // piece.
      if (Opens(token.type)) SkipBlock(token.type, &selector);
    }
  }

  // An at-rule whose name was read; `top` for the sheet's top level, `in_rule` inside a
  // style rule's block, whose declarations its own then add to.
  void AtRule(const std::string& name, bool top, std::size_t parent, bool in_rule) {
    std::optional<std::string> url;
    bool first = true;
    for (;;) {
      const Token token = tokens_.Next();
      switch (token.type) {
        case T::kEnd:
        case T::kSemicolon:
          // An @import counts at the sheet's top level only, and also when the text ends before
          // its ';'. What follows the address, such as a media query, is ignored.
          if (top && name == "import" && url) sheet_.imports.push_back(*url);
          return;
        case T::kCloseCurly:
          if (in_rule || !top) {
            tokens_.Seek(tokens_.pos() - 1);
            return;
          }
          break;
        case T::kOpenCurly:
          if (!IsGroupingRule(name)) {
            SkipBlock(T::kOpenCurly);
          } else if (in_rule) {
            // Passing on the outer rule makes ".a { @media print { white-space: pre } }" set
            // keeps_breaks on the rule for ".a".
            Contents(parent, true);
          } else {
            Rules(false, kNoParent);
          }
          return;
        default:
          break;
      }
      if (token.type == T::kWhitespace) continue;
      // Only the first token after the name can be the address; a later string or url( belongs to
      // the conditions.
      if (first) {
        if (token.type == T::kUrl || token.type == T::kString) {
          url = token.value;
        } else if (token.type == T::kFunction && Lower(token.value) == "url") {
          url = FunctionString();
          first = false;
          continue;
        }
      }
      first = false;
      // Skips the group whole, so that a ';' or '{' within parentheses does not end the at-rule.
      if (Opens(token.type)) SkipBlock(token.type);
    }
  }

  // The string that a url( function holds, its ')' read; nothing when it holds anything
  // else.
  std::optional<std::string> FunctionString() {
    std::optional<std::string> text;
    bool other = false;
    for (;;) {
      const Token token = tokens_.Next();
      if (token.type == T::kEnd || token.type == T::kCloseParen) break;
      if (token.type == T::kWhitespace) continue;
      if (token.type == T::kString && !text && !other) {
        text = token.value;
      } else {
        other = true;
      }
      if (Opens(token.type)) SkipBlock(token.type);
    }
    return other ? std::nullopt : text;
  }

  // The contents of a rule's block, declarations and nested rules, up to its '}' (read) or
  // the end; `block` when it is a block, not a style attribute.
  void Contents(std::size_t rule, bool block) {
    for (;;) {
      // Taken before the token is read, so that a failed declaration can be read again from its
      // name as a nested rule.
      const std::size_t mark = tokens_.pos();
      Token token = tokens_.Next();
      switch (token.type) {
        case T::kEnd:
          return;
        case T::kWhitespace:
        case T::kSemicolon:
          continue;
        case T::kCloseCurly:
          if (block) return;
          break;
        case T::kAtKeyword:
          AtRule(Lower(token.value), false, rule, true);
          continue;
        default:
          break;
      }
      // An identifier may start a declaration or a nested selector, and only reading on tells
      // which, so the declaration is tried first.
      if (token.type == T::kIdent && Declaration(Lower(token.value), rule, block)) continue;
      tokens_.Seek(mark);
      QualifiedRule(tokens_.Next(), rule, block, true);
    }
  }

  // A declaration after its name; false, with nothing noted, when it is none.
  bool Declaration(const std::string& name, std::size_t rule, bool block) {
    Token token = tokens_.Next();
    while (token.type == T::kWhitespace) token = tokens_.Next();
    if (token.type != T::kColon) return false;
    std::vector<std::string> idents;
    bool uses_var = false;
    bool has_block = false;
    bool has_other = false;
    for (;;) {
      token = tokens_.Next();
      if (token.type == T::kEnd || token.type == T::kSemicolon) break;
      if (token.type == T::kCloseCurly && block) {
        // The '}' also ends the rule's block, so it is put back for Contents to read.
        tokens_.Seek(tokens_.pos() - 1);
        break;
      }
      // In "a:hover { color: red }" the identifier after the colon sets has_other and the '{' sets
      // has_block, so the text is handed back and read as a nested rule.
      if (token.type == T::kOpenCurly) {
        has_block = true;
      } else if (token.type != T::kWhitespace) {
        has_other = true;
      }
      // Only identifiers at the top level of the value are gathered, as SkipBlock passes over
      // those inside a function or a block.
      if (token.type == T::kIdent) idents.push_back(Lower(token.value));
      if (token.type == T::kFunction && Lower(token.value) == "var") uses_var = true;
      if (Opens(token.type)) SkipBlock(token.type);
    }
    // A value holding a {} block and more is a nested rule, unless it is a custom property.
    if (has_block && has_other && name.rfind("--", 0) != 0) return false;
    // Only ever set, never cleared: a later "white-space: normal" in the same rule does not undo
    // it, which errs towards keeping too much.
    if (KeepsLineBreaks(name, idents, uses_var)) sheet_.rules[rule].keeps_breaks = true;
    return true;
  }

  Tokenizer tokens_;
  Sheet sheet_;
};

}  // namespace

// The name and the identifiers must be in lower case, as Reader passes them. A value with var()
// counts as keeping breaks, since what the variable holds is not known here. Words that match no
// value, such as the "important" of "!important", do no harm.
bool KeepsLineBreaks(std::string_view name, const std::vector<std::string>& idents, bool uses_var) {
  static constexpr std::string_view kWhiteSpace[] = {
      "pre",      "pre-wrap",        "pre-line",       "break-spaces",
      "preserve", "preserve-breaks", "preserve-spaces"};
  static constexpr std::string_view kCollapse[] = {"preserve", "preserve-breaks", "preserve-spaces",
                                                   "break-spaces"};
  const auto any_of = [&idents](const auto& values) {
    return std::any_of(idents.begin(), idents.end(), [&values](const std::string& ident) {
      return std::find(std::begin(values), std::end(values), ident) != std::end(values);
    });
  };
  if (name == "white-space") return uses_var || any_of(kWhiteSpace);
  if (name == "white-space-collapse") return uses_var || any_of(kCollapse);
  return false;
}

Sheet ReadSheet(std::string_view text) { return Reader(text).ReadSheet(); }

bool DeclarationsKeepBreaks(std::string_view text) { return Reader(text).ReadDeclarations(); }

}  // namespace tarvik::css
