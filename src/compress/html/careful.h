#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chunk_compressor.h"
#include "css_marks.h"
#include "page_analysis.h"

namespace tarvik {

// Careful mode: the default rules (CleanLine, JoinLine) with what they would break kept.
//   - A line that holds any byte of a <pre>, <xmp>, <listing>, <plaintext> or <textarea>,
//     or of an element that the page's CSS makes preformatted (see css_marks.h), from the
//     '<' of its start tag to the '<' of its end tag, is kept byte for byte, empty or not.
//   - A line in a <script> or <style> loses no comment: it is trimmed, its tabs become
//     blanks, and it is dropped when nothing is left. A line of an inline JavaScript that
//     begins or ends inside a template literal's text (`...`) is kept byte for byte.
//   - A line break inside any of those elements joins the lines with a line break (LF)
//     instead of a blank.
//   - Elsewhere a run of tabs between two non-blank bytes becomes one blank, and comments
//     that are server-side includes (<!--#...-->) or conditional comments (<!--[if ...)
//     stay; the rest of the line is cleaned by CleanLine.
// The text begins with the marker "<!--QOR-->", as the default rules' does.
//   CompressCarefully("<p>a\tb</p>\n<pre>x\n  y</pre>") ==
//       "<!--QOR--><p>a b</p> <pre>x\n  y</pre>"
// The page is scanned once for those elements; the lines between them that hold no tab
// and no comment are joined as the default rules join them, a chunk at a time.

// Compresses `text`, a page without its UTF-8 mark followed by a few readable bytes (see
// PageBytes), by the careful rules, and hands the compressed text to `write` in order, about
// a chunk at a time (see kChunk); returns its size. `after_chunk`, which may be null, is
// called about once a chunk of the text, and at its end.
// The page's linked sheets are read as `linked` tells; what its CSS leaves unknown goes to
// `warnings` when given (see CarefulWarnings). Throws FileError as StylesheetFiles::Read.
std::uint64_t CompressCarefully(std::string_view text,
                                const std::function<void(std::string_view)>& write,
                                const AfterChunk* after_chunk = nullptr,
                                const LinkedSheets& linked = {},
                                std::vector<PageWarning>* warnings = nullptr);

// What careful mode cannot keep for sure: the CSS selectors that keep line breaks and that
// the matcher cannot read (WarningKind::kCssUnreadSelector).
std::vector<PageWarning> CarefulWarnings(std::string_view text, const LinkedSheets& linked);

}  // namespace tarvik
