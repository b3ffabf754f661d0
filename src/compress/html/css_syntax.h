#pragma once

// A CSS tokenizer and rule reader of our own, as CSS Syntax Level 3 reads a style sheet
// (comments, strings and their escapes, escaped identifiers, url(), bad strings and URLs,
// blocks, at-rules, rules nested in @media, @supports, @layer, @container and in other
// rules), for one question only: which rules make the line breaks of what they select show.
// There is no cascade: any declaration that keeps line breaks counts, wherever it stands.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::css {

// The part of a selector that says which elements a rule may reach, read from the last
// compound of each of its complex selectors: "a > .x" says class "x", "div#sig" type "div"
// (a class, else an id, else a type). A compound with none of them ("*", "[attr]",
// ":is(.a)") cannot be read.
struct Target {
  enum Kind : unsigned char { kClass, kId, kType, kUnread };
  Kind kind;
  std::string name;  // in lower case, escapes undone; "" when kUnread
  friend bool operator==(const Target&, const Target&) = default;
};

// A style rule, nested ones included, in the order of the sheet.
struct StyleRule {
  // The prelude's tokens, comments dropped, each run of white space one blank, none at the
  // ends, escapes undone: ".a\:b  >  p" reads ".a:b > p".
  std::string selector;
  // One of its declarations keeps line breaks (see KeepsLineBreaks), those of @media and
  // the like inside it included.
  bool keeps_breaks = false;
  // One for each complex selector, a nested rule's "&" standing for its parent's.
  std::vector<Target> targets;
};

struct Sheet {
  std::vector<StyleRule> rules;
  // The URL of each @import of the sheet's top level, in order, escapes undone.
  std::vector<std::string> imports;
};

// Reads a style sheet's text; anything it cannot read is skipped as CSS Syntax says.
Sheet ReadSheet(std::string_view text);

// Whether a list of declarations, a style attribute's value, keeps line breaks.
//   DeclarationsKeepBreaks("color: red; WHITE-SPACE: Pre-Wrap") == true
bool DeclarationsKeepBreaks(std::string_view text);

// Whether a declaration keeps the line breaks of what it applies to: white-space with
// pre, pre-wrap, pre-line, break-spaces or, as the shorthand, preserve, preserve-breaks or
// preserve-spaces; white-space-collapse with one of the last three or break-spaces. A value
// through var() may be any of them, so it counts. `name` is in lower case, `idents` the
// value's top-level identifiers in lower case.
bool KeepsLineBreaks(std::string_view name, const std::vector<std::string>& idents, bool uses_var);

}  // namespace tarvik::css
