// The warnings' texts: one line for qor after the page's name and line, and a sentence for
// a person in the window's box.

#include <cstddef>
#include <string>
#include <string_view>

#include "page_analysis.h"
#include "value_format.h"

namespace tarvik {

namespace {

// "1 <pre> block loses its" or "3 <pre> blocks lose their", and so on.
std::string Counted(std::size_t count, std::string_view one, std::string_view many) {
  // Both wordings carry the noun and its verb, so the number agrees throughout; the count is put
  // in front here. Anything but 1, 0 included, takes the plural.
  return FormatValue(static_cast<double>(count), 0) + " " + std::string(count == 1 ? one : many);
}

// What a block warning's blocks lose: "line breaks", "tabs" or "line breaks and tabs".
std::string_view Lost(const PageWarning& warning) {
  // Differing flags mean that one of the two alone is lost: tabs = true with line_breaks = false
  // gives "tabs". Equal flags go on to the line below, so a warning with neither set also reads
  // "line breaks and tabs".
  if (warning.line_breaks != warning.tabs) return warning.tabs ? "tabs" : "line breaks";
  return "line breaks and tabs";
}

}  // namespace

// Builds a phrase without a full stop or line number. Three <pre> blocks that lose only line
// breaks give "3 <pre> blocks would lose their line breaks (the first is here)". A new kind needs
// a case both here and in WarningInPlainWords, as neither switch has a default.
std::string WarningText(const PageWarning& warning) {
  const std::size_t n = warning.count;
  auto block = [&](const std::string& tag) {
    return Counted(n, tag + " block would lose its", tag + " blocks would lose their") + " " +
           std::string(Lost(warning));
  };
  std::string text;
  switch (warning.kind) {
    case WarningKind::kPre:
      text = block("<pre>");
      break;
    case WarningKind::kXmp:
      text = block("<xmp>");
      break;
    case WarningKind::kListing:
      text = block("<listing>");
      break;
    case WarningKind::kPlaintext:
      text = block("<plaintext>");
      break;
    // The scan notes a textarea without setting the loss flags, so the loss is spelled out; Lost
    // would name tabs as well.
    case WarningKind::kTextarea:
      text = Counted(n, "<textarea> would lose its", "<textarea> boxes would lose their") +
             " line breaks";
      break;
    case WarningKind::kScript:
      text = Counted(n, "inline script would break when its",
                     "inline scripts would break when their") +
             " lines are joined";
      break;
    // A run of tabs is noted once, so "a", two tabs and "b" count as 1.
    case WarningKind::kTab:
      text = Counted(n, "tab between two characters would be",
                     "tabs between two characters would be") +
             " removed, gluing them together";
      break;
    case WarningKind::kServerSideInclude:
      text =
          Counted(n, "server-side include would be", "server-side includes would be") + " removed";
      break;
    // Here too the flags stay unset, so the phrase leaves open which of the two is lost.
    case WarningKind::kCssPreformatted:
      text = Counted(n, "element made preformatted by CSS would lose its",
                     "elements made preformatted by CSS would lose their") +
             " line breaks or tabs";
      break;
    case WarningKind::kCssUnreadSelector:
      text = Counted(n,
                     "CSS selector that keeps line breaks could not be read, so the elements "
                     "it selects",
                     "CSS selectors that keep line breaks could not be read, so the elements "
                     "they select") +
             " would lose their line breaks";
      break;
  }
  // The line the warning is given at is the first one's.
  return n > 1 ? text + " (the first is here)" : text;
}

// Unlike in WarningText, the line number goes into the text itself, so first_line must be filled
// in along with count.
std::string WarningInPlainWords(const PageWarning& warning) {
  const std::size_t n = warning.count;
  // WarningsOf counts lines from 1, so the number can be shown as it is.
  const std::string line = FormatValue(static_cast<double>(warning.first_line), 0);
  // Starts with a blank because it follows a finished sentence. "Begins" suits what may span
  // lines, such as blocks and scripts; the cases for tabs, includes and unread selectors build
  // their own ending.
  const std::string where =
      n == 1 ? " It begins on line " + line + "." : " The first begins on line " + line + ".";
  // The ending has to agree with Lost: with neither flag set, Lost names both losses, and
  // !warning.tabs then picks the one-line ending to match. Tabs alone end in a plain full stop.
  auto block = [&](std::string_view tag) {
    // Without its line breaks a block shows as one line; without its tabs only, it keeps
    // its lines.
    return Counted(n, "preformatted block (", "preformatted blocks (") + std::string(tag) +
           (n == 1 ? ") would lose its " : ") would lose their ") + std::string(Lost(warning)) +
           (warning.line_breaks || !warning.tabs ? " and show as one line." : ".");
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
    // The scan notes an include only when its comment stands on one line, so the line given holds
    // all of it.
    case WarningKind::kServerSideInclude:
      return Counted(n,
                     "server-side include (<!--#include ...-->) would be removed, so the "
                     "server would no longer insert what it names.",
                     "server-side includes (<!--#include ...-->) would be removed, so the "
                     "server would no longer insert what they name.") +
             (n == 1 ? " It is on line " + line + "." : " The first is on line " + line + ".");
    case WarningKind::kCssPreformatted:
      return Counted(n,
                     "element that the page's CSS shows as preformatted (white-space: pre "
                     "and the like) would lose its line breaks and tabs and show as one line.",
                     "elements that the page's CSS shows as preformatted (white-space: pre "
                     "and the like) would lose their line breaks and tabs and show as one "
                     "line.") +
             where;
    // The line is counted in the page, not in a linked CSS file, so the sentence tells where the
    // sheet is named.
    case WarningKind::kCssUnreadSelector:
      return Counted(n,
                     "CSS selector that keeps line breaks could not be read, so the elements "
                     "it selects would lose their line breaks, even in careful mode.",
                     "CSS selectors that keep line breaks could not be read, so the elements "
                     "they select would lose their line breaks, even in careful mode.") +
             (n == 1 ? " Its style sheet is named on line " + line + "."
                     : " The first one's style sheet is named on line " + line + ".");
  }
  // Reached only for a value that no case names, since each case returns.
  return {};
}

}  // namespace tarvik
