/*
 * Runs CompressCarefully on whole pages through both of its call forms: one returns the text, the
 * other hands pieces to a sink and progress to a callback. Small pages are compared with texts
 * written out by hand, and pages with nothing to keep are compared with what CompressLines makes
 * of the same lines. A generated page of over two megabytes then goes through the sink form, where
 * pieces, byte counts and reports must agree. The tests share no state, and a LineBuffer is filled
 * by Load before it is used.
 */
#include "careful.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_buffer.h"
#include "line_compressor.h"
#include "testing.h"

namespace tarvik {
namespace {

// The text is the complete expected output, marker included, so a stray blank or LF at either end
// fails the case. The name serves just to identify a failure.
struct CarefulCase {
  const char* name;
  std::string page;
  std::string text;
};

// The separator depends on where a line break falls: a blank between plain lines, an LF inside a
// kept element or a script. So "<pre>a\n</pre>\nb" keeps its first LF, while the second, after the
// end tag, becomes a blank.
TEST(CarefulJoinerTest, KeepsWhatTheDefaultRulesWouldBreak) {
  // A final LF ends a line and does not start another: "<plaintext>\n a\n\n" holds three lines,
  // the last one empty, and joining them by LF leaves one LF at the end. In scripts, a line that
  // leaves a template literal open keeps even its indentation, as "  const code = `def f():" does,
  // while "  x = `a  b`" closes its literal and is trimmed.
  const std::vector<CarefulCase> cases = {
      {"plain lines as by default", "  <p>a</p>\n\n<!-- c --> <b>x</b>  \n",
       "<!--QOR--><p>a</p> <b>x</b>"},
      {"pre lines byte for byte, joined by LF", "<p>x</p>\n<pre>\n  a\t b  \n\n</pre>\n<p>y</p>",
       "<!--QOR--><p>x</p> <pre>\n  a\t b  \n\n</pre> <p>y</p>"},
      {"pre on one line keeps its tab", "<pre>a\tb</pre>", "<!--QOR--><pre>a\tb</pre>"},
      {"pre in any case", "<PRE>a\n  b</Pre>\nc", "<!--QOR--><PRE>a\n  b</Pre> c"},
      {"comment in pre stays", "<pre>a <!-- c -->\nb</pre>",
       "<!--QOR--><pre>a <!-- c -->\nb</pre>"},
      {"textarea", "<textarea>\n a\n\tb</textarea>", "<!--QOR--><textarea>\n a\n\tb</textarea>"},
      {"xmp and listing", "<xmp>a\n b</xmp>\n<listing>c\n d</listing>",
       "<!--QOR--><xmp>a\n b</xmp> <listing>c\n d</listing>"},
      {"plaintext to the end", "<plaintext>\n a\n\n", "<!--QOR--><plaintext>\n a\n"},
      {"pre start tag over two lines", "<p>\n<pre\n  class=\"x\">a\n b</pre>",
       "<!--QOR--><p> <pre\n  class=\"x\">a\n b</pre>"},
      {"script start tag over two lines", "<script\n\tsrc=x>\n a\t//b\n</script>\n<i>",
       "<!--QOR--><script\nsrc=x>\na //b\n</script> <i>"},
      {"empty script line dropped", "<script>\na\n\n \nb</script>",
       "<!--QOR--><script>\na\nb</script>"},
      {"end tag at a line's start", "<pre>a\n</pre>\nb", "<!--QOR--><pre>a\n</pre> b"},
      {"nested pre closed by the outer", "<pre>a\n<pre>b\n</pre>\nc\n</pre>\nd",
       "<!--QOR--><pre>a\n<pre>b\n</pre>\nc\n</pre> d"},
      {"unclosed pre to the end", "x\n<pre>a\n\n", "<!--QOR-->x <pre>a\n"},
      {"script: comments stay, lines trimmed and joined by LF",
       "<script>\n  // theme\n\tsetTheme()\n\n  <!-- x -->\n</script>\n<p>z</p>",
       "<!--QOR--><script>\n// theme\nsetTheme()\n<!-- x -->\n</script> <p>z</p>"},
      {"script: tabs become blanks", "<script>var\tx\t=\t1;</script>",
       "<!--QOR--><script>var x = 1;</script>"},
      {"style keeps its comments", "<style>\n/* a */ p {\tcolor: red }\n</style>",
       "<!--QOR--><style>\n/* a */ p { color: red }\n</style>"},
      {"</pre> in a script string opens nothing", "<script>\nvar s = \"<pre>\";\n</script>\na\n b",
       "<!--QOR--><script>\nvar s = \"<pre>\";\n</script> a b"},
      {"pre hidden in a comment over lines", "<!--\n<pre>\n a\n-->\nb",
       "<!--QOR--><!-- <pre> a --> b"},
      {"tab between words becomes a blank", "<b>one</b>\ttwo\t\t three\t",
       "<!--QOR--><b>one</b> two three"},
      {"tab inside a tag becomes a blank", "<a\thref=x>y</a>", "<!--QOR--><a href=x>y</a>"},
      {"server-side include stays", "<p>a</p> <!--#include virtual=\"/m.html\" --> <!-- x -->",
       "<!--QOR--><p>a</p> <!--#include virtual=\"/m.html\" -->"},
      {"conditional comment stays",
       "  <!--[if lt IE 9]><script src=\"h.js\"></script><![endif]-->\n<p>x</p>",
       "<!--QOR--><!--[if lt IE 9]><script src=\"h.js\"></script><![endif]--> <p>x</p>"},
      {"first line empty still gets the marker", "\n<!-- c -->\n<pre>a\nb</pre>",
       "<!--QOR--><pre>a\nb</pre>"},
      {"CR LF lines", "<pre>a\r\n b</pre>\r\nc\r\n", "<!--QOR--><pre>a\n b</pre> c"},
      // Found in the wild: Python in a template literal, whose indentation is its meaning.
      {"template literal lines byte for byte",
       "<script>\n  const code = `def f():\n    return 1\n\n\tpass  `;\n  run(code)\n</script>",
       "<!--QOR--><script>\n  const code = `def f():\n    return 1\n\n\tpass  `;\nrun(code)\n"
       "</script>"},
      {"template literal nested in ${}", "<script>\nx = `a ${f(`\n  b\n`)}\n  c`\n  y()\n</script>",
       "<!--QOR--><script>\nx = `a ${f(`\n  b\n`)}\n  c`\ny()\n</script>"},
      {"code inside ${} over lines is trimmed", "<script>\nx = `a ${\n    y\n  } b`\n</script>",
       "<!--QOR--><script>\nx = `a ${\ny\n} b`\n</script>"},
      {"template literal on one line", "<script>\n  x = `a  b`\n</script>",
       "<!--QOR--><script>\nx = `a  b`\n</script>"},
      {"backticks in a string or comment open nothing",
       "<script>\n  s = \"`\"\n  // `\n  t = 1\n</script>",
       "<!--QOR--><script>\ns = \"`\"\n// `\nt = 1\n</script>"},
      {"template literal with CR LF joined by LF", "<script>\r\nx = `a\r\n  b`\r\n</script>",
       "<!--QOR--><script>\nx = `a\n  b`\n</script>"},
      {"no template literal in a script of data",
       "<script type=\"text/plain\">\n  `a\n  b`\n</script>",
       "<!--QOR--><script type=\"text/plain\">\n`a\nb`\n</script>"},
  };
  for (const CarefulCase& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(CompressCarefully(c.page), c.text) << c.name;
  }
}

// The expected text is computed, not written out, so a change to the default rules must reach both
// functions or this fails. The pages include comments over two lines, an empty comment and a "-->"
// that closes nothing.
TEST(CarefulJoinerTest, GivesTheDefaultTextWhereNothingIsKept) {
  const std::vector<std::string> pages = {
      "<html>\n  <body>\n<p>Hello, <!-- who -->world</p>\n\t<br>\n</body>\n</html>\n",
      "a <!-- b\n  c --> d\n<!--x--> y <!-- z -->",
      "x --> y <!-- z --> w\n<!---->\n<! -- x -->",
  };
  for (const std::string& page : pages) {
    // A new buffer for each page keeps earlier lines out of the comparison.
    LineBuffer lines;
    Load(lines, page);
    EXPECT_EQ(CompressCarefully(page), CompressLines(lines)) << page;
  }
}

TEST(CarefulJoinerTest, GivesTheSameTextInPiecesAndReportsTheBytesInOrder) {
  // Long stretches of plain lines between kept ones go by the megabyte.
  std::string page, expected = "<!--QOR-->";
  // The page comes to about 2.75 million bytes, mostly 11-byte plain lines. Multiples of 7000 are
  // also multiples of 500, so the 7000 test has to come first, in the same order for page and
  // expected.
  for (int i = 0; i < 250000; ++i) {
    page += i % 7000 == 0  ? "<pre>a\n  b</pre>\r\n"
            : i % 500 == 0 ? " <b>x</b>\t<i>y</i>\n"
                           : " <b>x</b> \n";
    // The marker is followed directly by the first line, so the separator starts with the second.
    if (i > 0) expected += ' ';
    expected += i % 7000 == 0  ? "<pre>a\n  b</pre>"
                : i % 500 == 0 ? "<b>x</b> <i>y</i>"
                               : "<b>x</b>";
  }
  // The last line has a CR but no LF, and the CR must still be dropped.
  page += "tail\r";
  expected += " tail";
  LineBuffer lines;
  Load(lines, page);
  std::string text;
  std::size_t writes = 0, reports = 0;
  std::uint64_t last_done = 0, last_size = 0;
  // Neither count may go backwards. The written count may run ahead of what the sink has received
  // but must not fall behind it. The callback is a named variable because the call takes its
  // address.
  const AfterChunk after = [&](std::uint64_t done, std::uint64_t written) {
    EXPECT_GE(done, last_done);
    EXPECT_GE(written, last_size);
    EXPECT_GE(written, text.size()) << "what was written counts";
    last_done = done;
    last_size = written;
    ++reports;
  };
  const std::uint64_t size = CompressCarefully(
      lines.Text(),
      [&](std::string_view bytes) {
        // Appending copies the bytes, which the view itself does not own.
        text += bytes;
        ++writes;
      },
      &after);
  EXPECT_EQ(size, text.size());
  EXPECT_EQ(text, expected);
  // More than one write shows that the output was not gathered into a single piece.
  EXPECT_GT(writes, 1u);
  EXPECT_GT(reports, 2u) << "about once a megabyte";
  // The last report must cover the whole input and output, so progress ends at the full size even
  // though the page is no whole number of megabytes.
  EXPECT_EQ(last_done, lines.Text().size());
  EXPECT_EQ(last_size, size);
}

}  // namespace
}  // namespace tarvik
