#include "script_joining.h"

#include <cstddef>
#include <string>
#include <vector>

#include "line_compressor.h"
#include "line_rules.h"
#include "page_scanner.h"

namespace tarvik {

namespace {

bool IsIdentifierByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return static_cast<unsigned char>((u | 0x20) - 'a') < 26 ||
         static_cast<unsigned char>(u - '0') < 10 || c == '_' || c == '$' || u >= 0x80 || c == '\\';
}
bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// What the lexer needs to know of a word.
enum class Word {
  kName,       // an identifier, or a literal word such as this or null: ends an expression
  kContinues,  // in, instanceof, extends: go on with the expression before them
  kKeyword,    // any other reserved word
  kControl,    // if, for, while, with, switch, catch: a condition in parentheses follows
  kBlockWord,  // else, do, try, finally: a block or a statement follows
  kFunction,   // function
  kClass,      // class
};

Word Classify(std::string_view w) {
  static constexpr std::string_view kNames[] = {"this", "super", "null", "true", "false"};
  static constexpr std::string_view kContinuing[] = {"in", "instanceof", "extends"};
  static constexpr std::string_view kControls[] = {"if", "for", "while", "with", "switch", "catch"};
  static constexpr std::string_view kBlockWords[] = {"else", "do", "try", "finally"};
  static constexpr std::string_view kKeywords[] = {
      "var",   "let",      "const",  "return",   "typeof", "void",    "delete",
      "new",   "throw",    "break",  "continue", "case",   "default", "yield",
      "await", "debugger", "export", "import",   "enum"};
  if (w.size() < 2 || w.size() > 10) return Word::kName;
  for (std::string_view k : kNames) {
    if (w == k) return Word::kName;
  }
  for (std::string_view k : kContinuing) {
    if (w == k) return Word::kContinues;
  }
  for (std::string_view k : kControls) {
    if (w == k) return Word::kControl;
  }
  for (std::string_view k : kBlockWords) {
    if (w == k) return Word::kBlockWord;
  }
  if (w == "function") return Word::kFunction;
  if (w == "class") return Word::kClass;
  for (std::string_view k : kKeywords) {
    if (w == k) return Word::kKeyword;
  }
  return Word::kName;
}

// A lexer that reads a script line by line as the browser would, and notes at each line
// break whether joining the lines would change how the code reads.
class Lexer {
 public:
  // Reads one cleaned line. `raw` is the line before cleaning, trimmed; when the rules did
  // more than trim it, both are read from the same state and must read alike.
  void Line(std::string_view cleaned, std::string_view raw);
  bool Broken() const { return broken_; }
  // Reads one line as it stands, and tells whether it ends inside a template literal's text.
  bool EndsInTemplate(std::string_view line) {
    at_line_start_ = in_ == In::kCode || in_ == In::kBlockComment;
    bool line_comment = false;
    Read(line, line_comment);
    return in_ == In::kTemplate;
  }

 private:
  enum class In : unsigned char { kCode, kBlockComment, kTemplate, kString };
  enum class Open : unsigned char {
    kBlock,
    kExpression,   // an object literal or the body of a function expression: ends an expression
    kTemplate,     // ${ inside a template literal
    kControl,      // ( of if, for, while, ...
    kDeclaration,  // ( of a function declaration's parameters
    kFunctionExpression,
    kParen,
    kBracket,
  };
  // The token before, as far as the next one cares.
  enum class Last : unsigned char {
    kStatementStart,  // nothing yet, ;, a block's { or }, a control's ), else, do, ...
    kEndsExpression,
    kDeclarationParams,
    kExpressionParams,
    kArrow,
    kOther,
  };

  // Returns the number of tokens read; line_comment tells whether the line ends in one.
  std::size_t Read(std::string_view line, bool& line_comment);
  void Token(bool cannot_continue);
  void Punctuator(const char* s, std::size_t& p, std::size_t n);

  In in_ = In::kCode;
  char quote_ = 0;
  std::vector<Open> open_;
  Last last_ = Last::kStatementStart;
  // Set by function or class: whether the next ( or { belongs to a declaration.
  enum class Pending : unsigned char { kNone, kDeclaration, kExpression } function_ = {},
                                                                          class_ = {};
  bool control_ = false;
  bool after_dot_ = false;
  // "async" stood where a statement starts, so a function after it is a declaration.
  bool async_at_start_ = false;
  bool at_line_start_ = false;
  bool had_code_ = false;
  bool swallowing_ = false;
  bool broken_ = false;
};

void Lexer::Token(bool cannot_continue) {
  if (at_line_start_) {
    at_line_start_ = false;
    if (swallowing_) broken_ = true;
    if (cannot_continue && last_ == Last::kEndsExpression) broken_ = true;
  }
  had_code_ = true;
}

void Lexer::Line(std::string_view cleaned, std::string_view raw) {
  if (cleaned.empty()) return;
  at_line_start_ = in_ == In::kCode || in_ == In::kBlockComment;
  if (cleaned != raw) {
    Lexer before = *this;
    before.at_line_start_ = false;
    bool raw_comment = false;
    const std::size_t raw_tokens = before.Read(raw, raw_comment);
    Lexer after = *this;
    after.at_line_start_ = false;
    bool cleaned_comment = false;
    const std::size_t cleaned_tokens = after.Read(cleaned, cleaned_comment);
    if (raw_tokens != cleaned_tokens || raw_comment != cleaned_comment || before.in_ != after.in_) {
      broken_ = true;
    }
  }
  // "-->" opens a comment only at the start of a line, which joining takes from it.
  if (in_ == In::kCode && cleaned.starts_with("-->") && had_code_ && !swallowing_) {
    broken_ = true;
  }
  bool line_comment = false;
  Read(cleaned, line_comment);
  if (line_comment) swallowing_ = true;
}

std::size_t Lexer::Read(std::string_view line, bool& line_comment) {
  const char* s = line.data();
  const std::size_t n = line.size();
  std::size_t p = 0;
  std::size_t tokens = 0;
  line_comment = false;
  while (p < n) {
    switch (in_) {
      case In::kBlockComment: {
        const std::size_t end = line.find("*/", p);
        if (end == std::string_view::npos) return tokens;
        p = end + 2;
        in_ = In::kCode;
        continue;
      }
      case In::kString:
        while (p < n && s[p] != quote_) p += s[p] == '\\' ? 2 : 1;
        if (p >= n) {
          // A string goes on past its line only after a backslash.
          if (n == 0 || s[n - 1] != '\\') in_ = In::kCode;
          return tokens;
        }
        ++p;
        in_ = In::kCode;
        last_ = Last::kEndsExpression;
        continue;
      case In::kTemplate:
        while (p < n && s[p] != '`' && !(s[p] == '$' && p + 1 < n && s[p + 1] == '{')) {
          p += s[p] == '\\' ? 2 : 1;
        }
        if (p >= n) return tokens;
        if (s[p] == '`') {
          ++p;
          in_ = In::kCode;
          last_ = Last::kEndsExpression;
        } else {
          p += 2;
          open_.push_back(Open::kTemplate);
          in_ = In::kCode;
          last_ = Last::kOther;
        }
        continue;
      case In::kCode:
        break;
    }
    const char c = s[p];
    if (IsBlank(c)) {
      ++p;
      continue;
    }
    if (c == '/' && p + 1 < n && s[p + 1] == '/') {
      line_comment = true;
      return tokens;
    }
    if (c == '/' && p + 1 < n && s[p + 1] == '*') {
      in_ = In::kBlockComment;
      p += 2;
      continue;
    }
    if (c == '<' && line.substr(p, 4) == "<!--") {
      line_comment = true;
      return tokens;
    }
    if (c == '-' && tokens == 0 && at_line_start_ && line.substr(p, 3) == "-->") {
      // An HTML-like comment closing at the start of its line: the rest of it is comment.
      return tokens;
    }
    ++tokens;
    if (IsIdentifierByte(c) && !IsDigit(c)) {
      const std::size_t start = p;
      while (p < n && IsIdentifierByte(s[p])) ++p;
      const Word word = after_dot_ ? Word::kName : Classify(line.substr(start, p - start));
      after_dot_ = false;
      Token(word != Word::kContinues);
      const bool statement_start = last_ == Last::kStatementStart || async_at_start_;
      async_at_start_ =
          word == Word::kName && statement_start && line.substr(start, p - start) == "async";
      switch (word) {
        case Word::kName:
          last_ = Last::kEndsExpression;
          break;
        case Word::kControl:
          control_ = true;
          last_ = Last::kOther;
          break;
        case Word::kBlockWord:
          last_ = Last::kStatementStart;
          break;
        case Word::kFunction:
          function_ = statement_start ? Pending::kDeclaration : Pending::kExpression;
          last_ = Last::kOther;
          break;
        case Word::kClass:
          class_ = statement_start ? Pending::kDeclaration : Pending::kExpression;
          last_ = Last::kOther;
          break;
        case Word::kContinues:
        case Word::kKeyword:
          last_ = Last::kOther;
          break;
      }
      // A function's name stands between the keyword and its parameters.
      if (function_ != Pending::kNone && word == Word::kName) last_ = Last::kOther;
      continue;
    }
    if (IsDigit(c) || (c == '.' && p + 1 < n && IsDigit(s[p + 1]))) {
      while (p < n && (IsIdentifierByte(s[p]) || s[p] == '.')) {
        if ((s[p] | 0x20) == 'e' && p + 1 < n && (s[p + 1] == '-' || s[p + 1] == '+')) ++p;
        ++p;
      }
      Token(true);
      after_dot_ = false;
      last_ = Last::kEndsExpression;
      continue;
    }
    if (c == '"' || c == '\'') {
      Token(true);
      after_dot_ = false;
      in_ = In::kString;
      quote_ = c;
      ++p;
      continue;
    }
    if (c == '`') {
      Token(false);
      after_dot_ = false;
      in_ = In::kTemplate;
      ++p;
      continue;
    }
    if (c == '/' && last_ != Last::kEndsExpression) {
      // A regular expression, if it closes on this line; else a division after all.
      std::size_t q = p + 1;
      bool in_class = false;
      while (q < n && (in_class || s[q] != '/')) {
        if (s[q] == '\\')
          ++q;
        else if (s[q] == '[')
          in_class = true;
        else if (s[q] == ']')
          in_class = false;
        ++q;
      }
      if (q < n) {
        Token(false);
        p = q + 1;
        while (p < n && IsIdentifierByte(s[p])) ++p;
        after_dot_ = false;
        last_ = Last::kEndsExpression;
        continue;
      }
    }
    Punctuator(s, p, n);
  }
  return tokens;
}

void Lexer::Punctuator(const char* s, std::size_t& p, std::size_t n) {
  const char c = s[p];
  const bool doubled = p + 1 < n && s[p + 1] == c;
  after_dot_ = false;
  async_at_start_ = false;
  switch (c) {
    case '(': {
      Token(false);
      Open open = Open::kParen;
      if (control_) {
        open = Open::kControl;
      } else if (function_ == Pending::kDeclaration) {
        open = Open::kDeclaration;
      } else if (function_ == Pending::kExpression) {
        open = Open::kFunctionExpression;
      }
      control_ = false;
      function_ = Pending::kNone;
      open_.push_back(open);
      last_ = Last::kOther;
      ++p;
      return;
    }
    case '[':
      Token(false);
      open_.push_back(Open::kBracket);
      last_ = Last::kOther;
      ++p;
      return;
    case ')':
    case ']': {
      Token(false);
      const Open open = open_.empty() ? Open::kParen : open_.back();
      if (!open_.empty()) open_.pop_back();
      switch (open) {
        case Open::kControl:
          last_ = Last::kStatementStart;
          break;
        case Open::kDeclaration:
          last_ = Last::kDeclarationParams;
          break;
        case Open::kFunctionExpression:
          last_ = Last::kExpressionParams;
          break;
        default:
          last_ = Last::kEndsExpression;
          break;
      }
      ++p;
      return;
    }
    case '{': {
      Token(false);
      Open open;
      if (class_ != Pending::kNone) {
        open = class_ == Pending::kDeclaration ? Open::kBlock : Open::kExpression;
      } else {
        switch (last_) {
          case Last::kStatementStart:
          case Last::kDeclarationParams:
          case Last::kEndsExpression:
            open = Open::kBlock;
            break;
          default:
            open = Open::kExpression;
            break;
        }
      }
      class_ = Pending::kNone;
      open_.push_back(open);
      last_ = open == Open::kBlock ? Last::kStatementStart : Last::kOther;
      ++p;
      return;
    }
    case '}': {
      Token(false);
      const Open open = open_.empty() ? Open::kBlock : open_.back();
      if (!open_.empty()) open_.pop_back();
      ++p;
      if (open == Open::kTemplate) {
        in_ = In::kTemplate;
        return;
      }
      last_ = open == Open::kBlock ? Last::kStatementStart : Last::kEndsExpression;
      return;
    }
    case ';':
      Token(false);
      last_ = Last::kStatementStart;
      ++p;
      return;
    case '+':
    case '-':
      if (doubled) {
        // After an expression, a postfix operator; at a line's start, a prefix one that
        // joining would fasten to the line before.
        Token(true);
        if (last_ != Last::kEndsExpression) last_ = Last::kOther;
        p += 2;
        return;
      }
      break;
    case '!':
    case '~':
      Token(true);
      last_ = Last::kOther;
      p += c == '!' && p + 1 < n && s[p + 1] == '=' ? 2 : 1;
      return;
    case '=':
      if (p + 1 < n && s[p + 1] == '>') {
        Token(false);
        last_ = Last::kArrow;
        p += 2;
        return;
      }
      break;
    case '.':
      Token(false);
      after_dot_ = true;
      last_ = Last::kOther;
      ++p;
      return;
    case '?':
      if (p + 1 < n && s[p + 1] == '.') {
        Token(false);
        after_dot_ = true;
        last_ = Last::kOther;
        p += 2;
        return;
      }
      break;
    default:
      break;
  }
  Token(false);
  last_ = Last::kOther;
  ++p;
}

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return line;
}

// Calls visit(cleaned, raw) for each line of the script, as the default rules clean it.
template <typename Visit>
void ForEachCleanedLine(std::string_view script, Visit&& visit) {
  std::string copy;
  const auto line = [&](std::string_view raw) {
    copy.assign(raw);
    visit(CleanLineInPlace(copy.data(), copy.size()), Trimmed(raw));
  };
  ForEachLine(script, line);
  // A script's last break, or an empty script, leaves one more line, empty, for the lexer.
  if (script.empty() || IsLineBreak(script.back())) line({});
}

}  // namespace

bool IsJavaScriptTag(std::string_view tag) {
  std::string_view type;
  if (!scan::FindAttribute(tag, "type", type)) return true;
  while (!type.empty() && scan::IsSpace(type.front())) type.remove_prefix(1);
  while (!type.empty() && scan::IsSpace(type.back())) type.remove_suffix(1);
  if (type.empty()) return true;
  static constexpr std::string_view kTypes[] = {
      "text/javascript",          "application/javascript",
      "text/ecmascript",          "application/ecmascript",
      "application/x-javascript", "text/jscript",
      "text/x-javascript",        "module"};
  for (std::string_view known : kTypes) {
    if (type.size() == known.size() && scan::StartsWithNoCase(type.data(), type.size(), known))
      return true;
  }
  return false;
}

bool ScriptBreaksWhenJoined(std::string_view script) {
  Lexer lexer;
  ForEachCleanedLine(script, [&](std::string_view cleaned, std::string_view raw) {
    if (!lexer.Broken()) lexer.Line(cleaned, raw);
  });
  return lexer.Broken();
}

std::vector<std::size_t> TemplateLineEnds(std::string_view script) {
  std::vector<std::size_t> ends;
  if (script.find('`') == std::string_view::npos) return ends;
  Lexer lexer;
  LineEnds line_ends(script);
  for (std::size_t p = 0; p < script.size();) {
    const std::size_t end = line_ends.After(p);
    if (end == script.size()) break;
    if (lexer.EndsInTemplate(script.substr(p, end - p))) ends.push_back(end);
    p = NextLine(script, end);
  }
  return ends;
}

std::string JoinedScript(std::string_view script) {
  std::string joined;
  ForEachCleanedLine(script, [&](std::string_view cleaned, std::string_view) {
    if (cleaned.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += cleaned;
  });
  return joined;
}

}  // namespace tarvik
