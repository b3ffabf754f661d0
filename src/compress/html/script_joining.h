#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Whether the JavaScript `script` (what stands between <script> and </script>) stops
// working once the default rules clean its lines (CleanLine) and join them with blanks:
//   - a // comment (or an HTML-like "<!--" comment) that would swallow code on later lines,
//   - a line break that ends a statement with no semicolon, where the next line cannot go
//     on with it ("a = 1\nb = 2" becomes "a = 1 b = 2"),
//   - a line that the rules themselves change into other code: a one-line "<!-- -->" cut
//     out of "<!--//--><![CDATA[//><!--", a tab that glues two words, a "-->" that no
//     longer begins a line.
// It reads the script with a JavaScript lexer of its own, not a parser, so it judges the
// script as written and assumes it was valid.
//   ScriptBreaksWhenJoined("// theme\nsetTheme();") == true
//   ScriptBreaksWhenJoined("var a = 1;\nvar b = 2;") == false
bool ScriptBreaksWhenJoined(std::string_view script);

// Whether browsers run a <script> with this start tag ('<' through '>') as JavaScript: its
// type is missing, empty, a JavaScript MIME type or "module", in any case.
//   IsJavaScriptTag("<script type=\"application/json\">") == false
bool IsJavaScriptTag(std::string_view start_tag);

// The line ends of the JavaScript `script` that stand inside a template literal's text, a
// nested one's in `${...}` too, as offsets in it, in order: there a line break is part of
// the string the script makes, and the blanks around it as well.
//   TemplateLineEnds("x = `a\n  b`;\ny();") == {6}
std::vector<std::size_t> TemplateLineEnds(std::string_view script);

// The script as the default rules leave it: its lines cleaned and joined by blanks, without
// the marker. Measurements compare it with the original.
std::string JoinedScript(std::string_view script);

}  // namespace tarvik
