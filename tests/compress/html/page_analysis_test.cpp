/*
 * Checks what the page analysis reports a page would lose when its lines are joined: which kinds
 * of warning, how many of each, and the line of the first. A large table of small pages serves
 * twice, first against expected results and then, with longer pages added, to show that the
 * analysis on many threads or on a page still growing gives the same texts as the plain call. The
 * later tests cover the judgement whether a script survives joining, the joining itself, and the
 * wording of the warnings.
 */
#include "page_analysis.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gumbo_blocks.h"
#include "script_joining.h"
#include "testing.h"
#include "worker_pool.h"

namespace tarvik {
namespace {

// "pre 2@3" for two <pre> blocks, the first at line 3; warnings in their order.
std::string Describe(const std::vector<PageWarning>& warnings) {
  // Indexed by the number of the WarningKind, so the names have to stand in the order of the
  // enumerators. A new kind needs its name at the same position, or the lookup gives a wrong name
  // or reads past the end.
  static const char* const kNames[] = {"pre",    "xmp", "listing", "plaintext", "textarea",
                                       "script", "tab", "include", "css",       "unread css"};
  std::string text;
  for (const PageWarning& w : warnings) {
    if (!text.empty()) text += ", ";
    text += std::string(kNames[static_cast<int>(w.kind)]) + " " + std::to_string(w.count) + "@" +
            std::to_string(w.first_line);
  }
  return text;
}

// The warnings as qor gives them, each with its line, so that what blocks lose counts too.
std::string Texts(const std::vector<PageWarning>& warnings) {
  // WarningText leaves the line out unless it is put in front here. Unlike Describe, this text
  // also shows whether blocks lose line breaks, tabs or both, which makes it the stricter
  // comparison for the tests with threads.
  std::string text;
  for (const PageWarning& w : warnings)
    text += std::to_string(w.first_line) + ": " + WarningText(w) + "\n";
  return text;
}

// The fields are used in more than one way. For the sample files, name is the file to read; in the
// list of pages to cut, warnings is not looked at, because those tests compare with the plain
// analysis instead.
struct PageCase {
  const char* name;
  std::string page;
  std::string warnings;
};

// Each kind of warning and each trap of the markup, with what the analysis must find.
std::vector<PageCase> KindCases() {
  // Some rows rest on finer rules of HTML. A CR LF pair is one line break, so in "a\rb\nc\r\nd\n"
  // the next line is the fifth. Inside a script, a comment opener followed by a script start tag
  // makes the next script end tag close only that inner one, so the pre block after it is still
  // script text. A plaintext element has no end tag, and a tag that is unfinished at the end of
  // the page is dropped with what it swallowed, so neither leaves ordinary text behind it.
  return {
      {"plain page", "<html>\n<body>\n<p>Hello</p>\n</body>\n</html>\n", ""},
      {"pre with a line break", "<p>x</p>\n<pre>a\nb</pre>\n", "pre 1@2"},
      {"pre with a tab", "<pre>a\tb</pre>", "pre 1@1"},
      {"pre on one line", "<pre>a b</pre>", ""},
      // Browsers drop the line break right after <pre>; joined, it becomes a blank that shows.
      {"break right after <pre> becomes a blank", "<pre>\nab</pre>", "pre 1@1"},
      {"CR LF right after <pre> becomes a blank", "<pre>\r\nab</pre>", "pre 1@1"},
      {"pre holding only its first break", "<p>x</p>\n<pre>\n</pre>", "pre 1@2"},
      {"break right after a nested <pre>", "<pre>ab<pre>\ncd</pre></pre>", "pre 1@1"},
      {"break right after <listing>", "<listing>\nab</listing>", "listing 1@1"},
      // Measured in Chromium: two line breaks at the end, or one before blanks, take a line
      // of the block's height with them; a last one alone becomes a blank of its text.
      {"trailing breaks take a line that shows", "<pre>ab\n\n</pre>", "pre 1@1"},
      {"a trailing break before blanks", "<pre>ab\n  </pre>", "pre 1@1"},
      {"a last line break alone", "<pre>ab\n</pre>", "pre 1@1"},
      {"break between tags counts", "<pre><code>\nab</code></pre>", "pre 1@1"},
      {"tags aside: break inside a tag is none", "<pre><span\nclass=x>ab</span></pre>", ""},
      {"three blocks, first counted at its start tag",
       "<pre>ok</pre>\n\n<pre>a\nb</pre>\n<pre>c\nd</pre><pre>e\nf</pre>", "pre 3@3"},
      {"nested pre counts once", "<pre>a<pre>b\nc</pre>d\ne</pre>", "pre 1@1"},
      {"listing", "<listing>\na\nb</listing>", "listing 1@1"},
      {"xmp is raw text", "<xmp><b>\n</b>x</xmp>", "xmp 1@1"},
      {"xmp keeps its first break", "<xmp>\nx</xmp>", "xmp 1@1"},
      {"plaintext runs to the end", "<plaintext>a\n</plaintext>b", "plaintext 1@1"},
      {"pre never closed", "<pre>a\nb", "pre 1@1"},
      {"textarea over two lines", "<form>\n<textarea>a\nb</textarea>", "textarea 1@2"},
      {"textarea with only its first break", "<textarea>\nab</textarea>", "textarea 1@1"},
      {"textarea holding only a line break", "<textarea>\n</textarea>", "textarea 1@1"},
      {"textarea is raw: </pre> inside", "<textarea><pre></textarea>\nx\ny", ""},
      {"inline script that a // swallows", "<script>\n// theme\nsetTheme();\n</script>",
       "script 1@1"},
      {"script inside a pre still runs", "<pre>\n<script>a()\nb()</script></pre>",
       "pre 1@1, script 1@2"},
      {"script with semicolons", "<script>\nvar a = 1;\nvar b = 2;\n</script>", ""},
      {"script with a src and no content", "<script src=\"a.js\"></script>", ""},
      {"JSON data is no script", "<script type=\"application/json\">\n// x\n{}</script>", ""},
      {"module is a script", "<script type=module>\na()\nb()</script>", "script 1@1"},
      {"tab between words", "<p>\n<b>one</b>\ttwo\n</p>", "tab 1@2"},
      {"tab run counts once", "a\t\t\tb", "tab 1@1"},
      {"indentation tabs are harmless", "\t\t<p>x</p>\t\n", ""},
      {"tab next to a blank", "a \tb\ta", "tab 1@1"},
      {"tab inside a tag", "<a\thref=x>y</a>", "tab 1@1"},
      {"tab before a block still counts", "a\tb\n<pre>x</pre>", "tab 1@1"},
      {"tab inside a block counts for the block", "<pre>a\tb</pre>\n<xmp>a\tb</xmp>",
       "pre 1@1, xmp 1@2"},
      {"tab inside a script", "<script>var\tx;</script>", "script 1@1, tab 1@1"},
      // Joined, the blank before the tag stands for the tab after it.
      {"tab after a start tag that begins its line", "<ul>\n  <li>\tone</li>\n</ul>", ""},
      {"tab after a start tag after a blank", "a <b>\tc</b> <a href=\"x\">\td</a>", ""},
      {"tab after a start tag on the first line", "<b>\tx</b>", ""},
      {"tab after a start tag glued to a word", "a<b>\tc</b>", "tab 1@1"},
      {"tab after an end tag", "<b>a</b>\tc", "tab 1@1"},
      {"tab after <img> glues", "a <img src=x>\tb", "tab 1@1"},
      {"tab after <input> glues", "\n<INPUT type=checkbox>\tb", "tab 1@2"},
      {"tab after <embed> glues", "<embed src=x>\tb", "tab 1@1"},
      {"tab after <textarea> is its text", "<textarea>\tb</textarea>", "tab 1@1"},
      {"tab after a comment", "a <!-- c -->\tb", "tab 1@1"},
      {"server-side include", "<p>\n<!--#include virtual=\"/menu.html\" -->", "include 1@2"},
      {"SSI over two lines is left alone", "<!--#include\nvirtual=\"a\" -->", ""},
      // Every browser in use takes them for comments.
      {"conditional comment is no warning", "<!--[if lt IE 9]><script src=x></script><![endif]-->",
       ""},
      {"every kind, in order",
       "<pre>a\nb</pre>\n<textarea>a\nb</textarea>\n<script>a()\nb()</script>\na\tb\n"
       "<!--#echo var=x-->\n",
       "pre 1@1, textarea 1@3, script 1@5, tab 1@7, include 1@8"},
      // The traps of reading HTML by hand.
      {"names in any case", "<PrE>a\nb</pRe><TEXTAREA>a\nb</TextArea>", "pre 1@1, textarea 1@2"},
      {"<pre> in a script string is no <pre>",
       "<script>var s = \"<pre>\";\n</script>\na\nb\n<script>var e = \"</pre>\";</script>", ""},
      {"<pre> in a style is no <pre>", "<style>/* <pre> */</style>\na\nb", ""},
      {"</script> in a string ends the script anyway",
       "<script>var s = \"</script><pre>a\nb</pre>\";</script>", "pre 1@1"},
      {"escaped script hides </script> after <script>",
       "<script><!-- document.write(\"<script></script><pre>a\nb</pre>\") --></script>",
       "script 1@1"},
      {"comment over lines hides a pre", "<!--\n<pre>a\nb</pre>\n-->", ""},
      {"comment over lines hides a tab", "<!-- a\n b\tc -->", ""},
      {"comment inside pre hides its breaks", "<pre>a<!--\n\n-->b</pre>", ""},
      {"comment ends at --!>", "<!-- a --!><pre>a\nb</pre>", "pre 1@1"},
      {"<!--> is a whole comment", "<!--><pre>a\nb</pre>", "pre 1@1"},
      {"quoted > in an attribute", "<pre title=\"a > b\">x\ny</pre>", "pre 1@1"},
      {"quoted </pre> in an attribute", "<pre>x<a title='</pre>'>\n</a>y</pre>", "pre 1@1"},
      {"unquoted value ends at >", "<p class=x>a\tb</p>", "tab 1@1"},
      {"</pre> with attributes closes", "<pre>a</pre class=\"x>\n\">b\nc", ""},
      {"lines count CR, LF and CR LF", "a\rb\nc\r\nd\n<pre>a\nb</pre>", "pre 1@5"},
      {"a '<' that opens nothing is text", "<pre>1 < 2\n3</pre>", "pre 1@1"},
      {"unfinished tag at the end is dropped", "<pre title=\"x\n>a\nb", ""},
  };
}

TEST(AnalysePageTest, FindsEachKindAndTheLineOfItsFirst) {
  for (const PageCase& c : KindCases()) {
    // The plain call, which takes neither a pool nor linked sheets, is the reference that the
    // tests with threads build on, so a failure here is best looked at first.
    EXPECT_EQ(Describe(AnalysePage(c.page)), c.warnings) << c.name;
  }
}

// A file that cannot be opened gives an empty page without an error, so callers that depend on the
// content have to check for it.
std::string ReadPage(const std::string& name) {
  std::ifstream in(std::string(TARVIK_TEST_PAGES) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(AnalysePageTest, NamesWhatTheBlocksLose) {
  // Here the expected text is in the form of Texts, with the line in front and a break at the end.
  // What the blocks lose is added up over the kind: a first block that loses only tabs and a
  // second that loses only breaks give one warning for 2 blocks that names both. A block that has
  // already lost a break must still be read to its end, since a tab may follow in its last line.
  const std::vector<PageCase> cases = {
      {"line breaks", "<pre>a\nb</pre>", "1: 1 <pre> block would lose its line breaks\n"},
      {"the break after the start tag", "<pre>\nab</pre>",
       "1: 1 <pre> block would lose its line breaks\n"},
      {"tabs", "<pre>a\tb</pre>", "1: 1 <pre> block would lose its tabs\n"},
      {"both in one block", "<pre>a\n\tb</pre>",
       "1: 1 <pre> block would lose its line breaks and tabs\n"},
      {"each in a block of its own", "<pre>a\tb</pre>\n<pre>c\nd</pre>",
       "1: 2 <pre> blocks would lose their line breaks and tabs (the first is here)\n"},
      {"tabs after lines already lost", "<xmp>a\nb\n\n\tc</xmp>",
       "1: 1 <xmp> block would lose its line breaks and tabs\n"},
      {"a trailing tab", "<pre>a\nb\t</pre>",
       "1: 1 <pre> block would lose its line breaks and tabs\n"},
  };
  for (const PageCase& c : cases) {
    EXPECT_EQ(Texts(AnalysePage(c.page)), c.warnings) << c.name;
  }
}

TEST(AnalysePageTest, WarnsOnRealLookingPagesAndFindsTheirElementsWhereGumboDoes) {
  const std::vector<PageCase> cases = {
      {"sphinx.html", "", "pre 1@19, script 1@8, tab 1@23"},
      {"handwritten.htm", "", "pre 1@16, textarea 1@21, script 1@5, tab 1@31, include 1@14"},
      {"tricky.html", "", "pre 2@11, xmp 1@16, listing 1@18, textarea 1@22, script 1@4"},
      {"doxygen.html", "", "pre 1@22"},
  };
  for (const PageCase& c : cases) {
    const std::string page = ReadPage(c.name);
    // An empty page would give no warnings, and the failures after it would hide that the file was
    // not read.
    ASSERT_FALSE(page.empty()) << c.name;
    EXPECT_EQ(Describe(AnalysePage(page)), c.warnings) << c.name;
    // Makes sure that the comparison with Gumbo has something to compare; two empty lists of
    // blocks would agree as well.
    EXPECT_GE(FindBlocks(page).size(), 3u) << c.name;
    EXPECT_EQ(testing::CompareWithGumbo(page), "") << c.name;
  }
}

// Pages whose parts begin inside a comment, a script, a <pre> or a tag, so that the
// parts' scans must be carried on from the page's scan before them.
std::vector<PageCase> PagesToCut() {
  std::string lines;
  // Forty lines with a tab between two characters in each, 390 bytes in total. Put inside a
  // comment, a script or a tag, they make it long enough to run over many small parts, and they
  // hold breaks and tabs that must count or not depending on what surrounds them.
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\tx\n";
  std::vector<PageCase> cases = KindCases();
  // A part that begins within the comment sees plain text with tabs. Only the state carried over
  // from the parts before it tells that nothing there counts until the comment ends.
  cases.push_back({"long comment", "<p>\n<!--\n" + lines + "-->\n<pre>a\nb</pre>\n" + lines, ""});
  cases.push_back({"long pre", "<pre>\n" + lines + "</pre>\n" + lines + "<!--#x-->\n", ""});
  cases.push_back({"long script",
                   "<script>\n" + lines + "// c\n</script>\n" + lines + "<textarea>\n\n</textarea>",
                   ""});
  cases.push_back({"tag over many lines", "<a title=\"\n" + lines + "\">\n" + lines, ""});
  // The open quote swallows the rest of the page, so a later part that takes itself for text is
  // wrong up to its last byte.
  cases.push_back({"quote never closed", "<p>\n<a title=\"\n" + lines + lines + lines, ""});
  // The depth of nesting has to be carried along: the first end tag closes only the inner block,
  // so the lines after it still belong to the outer one, and the tabs count as text only after the
  // second.
  cases.push_back({"nested pre across the parts",
                   "<pre>\n<pre>\n" + lines + "</pre>\n" + lines + "</pre>\t" + lines, ""});
  // Seen alone, a part that begins in the comment would take the pre tag there for a nested block,
  // and the end tag after the comment would then close the wrong one.
  cases.push_back({"pre tag inside a comment inside a pre",
                   "<pre>\na\tb\n<!-- c\n" + lines + "<pre>\nd\te\n-->\n</pre>\n" + lines, ""});
  cases.push_back({"plaintext to the end", lines + "<plaintext>\n" + lines, ""});
  // The tab stands at the start of the block and its end tag more than 300 characters later. The
  // warning must name tabs and not line breaks, however many breaks the text after the block has.
  cases.push_back({"pre losing tabs only across the parts",
                   "<pre>a\tb " + std::string(300, 'x') + "</pre>\n" + lines, ""});
  // The opposite case: the tab comes before the first break and more of both follow, so what the
  // parts find has to be added together and not replaced.
  cases.push_back(
      {"pre losing tabs first, then its line breaks", "<pre>a\tb\n" + lines + "</pre>\n", ""});
  // The rule for the class, the elements that it or a style attribute makes preformatted, and a
  // selector that cannot be read stand far apart, so that a small part does not see them together.
  cases.push_back({"CSS in every part",
                   "<style>\n.a { white-space: pre }\n" + lines + "</style>\n" + lines +
                       "<p class=a>x\n y</p>\n" + lines + "<dt style='white-space:pre'>\n" + lines +
                       "</dt><style>*{white-space:pre}</style>",
                   ""});
  for (const char* name : {"sphinx.html", "handwritten.htm", "tricky.html", "doxygen.html"}) {
    cases.push_back({name, ReadPage(name), ""});
  }
  return cases;
}

TEST(AnalysePageTest, FindsTheSameInPartsOnManyThreads) {
  for (const PageCase& c : PagesToCut()) {
    // The texts are compared and not the short form, so a loss of tabs or breaks that goes missing
    // between two parts fails the test too.
    const std::string whole = Texts(AnalysePage(c.page));
    // Pieces of 1 and 2 cut within tags, comment markers and CR LF pairs, while 400 leaves most of
    // the small pages in one piece.
    for (std::size_t piece : {1, 2, 5, 16, 61, 400}) {
      for (unsigned threads : {2u, 3u, 8u, 16u}) {
        WorkerPool pool(threads);
        // Grow is not called in this test, so the whole page comes at once and the work falls to
        // Finish. The largest size_t as the part size is one that no page reaches.
        GrowingPageAnalysisInParts in_parts(pool, static_cast<std::size_t>(-1), piece, 1);
        EXPECT_EQ(Texts(in_parts.Finish(c.page)), whole)
            << c.name << ", pieces of " << piece << " on " << threads << " threads";
      }
    }
  }
}

TEST(AnalysePageTest, FindsTheSameWhileThePageComesIn) {
  for (const PageCase& c : PagesToCut()) {
    const std::string whole = Texts(AnalysePage(c.page));
    // Part sizes and steps are varied apart from each other, so that one step may fill several
    // parts and one part may need many steps.
    for (std::size_t part : {1, 40, 300}) {
      for (std::size_t step : {1, 13, 512}) {
        for (unsigned threads : {1u, 3u}) {
          WorkerPool pool(threads);
          GrowingPageAnalysisInParts analysis(pool, part, 16, 20);
          // Grow gets the page from its start each time, not just the new bytes. The sizes stay
          // below the full length, so Finish has something new to read: a page of 30 bytes growing
          // by 13 is given as 0, 13 and 26 bytes, and Finish gets the 30. The views point into
          // c.page, which stays unchanged in the meantime.
          for (std::size_t size = 0; size < c.page.size(); size += step) {
            analysis.Grow(std::string_view(c.page).substr(0, size));
          }
          EXPECT_EQ(Texts(analysis.Finish(c.page)), whole)
              << c.name << ", parts of " << part << " as it grows by " << step << ", " << threads
              << " threads";
        }
      }
    }
  }
  // A read that fails stops the scans before the bytes go.
  const std::string page = PagesToCut().back().page;
  // The page is declared before the pool and the analysis and so is destroyed after them. No
  // result is compared here: the point is that Stop can end an analysis that has been given text
  // and gets no Finish.
  WorkerPool pool(4);
  GrowingPageAnalysisInParts analysis(pool, 50, 16, 20);
  analysis.Grow(page);
  analysis.Stop();
}

struct ScriptCase {
  const char* name;
  std::string script;
  // True if the script would no longer work, or would lose code to a comment, once its lines are
  // joined.
  bool breaks;
};

TEST(ScriptBreaksWhenJoinedTest, JudgesTheScriptAsJoinedLinesReadIt) {
  // Without the line break no semicolon is inserted, so "a = 1\nb = 2" turns into "a = 1 b = 2", a
  // syntax error. What a closing brace ends decides the similar cases: after a function or class
  // declaration a new statement may follow on the same line, but after a function expression, an
  // arrow function or an object literal it may not. The markers of HTML comments matter as well:
  // an opener comments out the rest of its line, which after joining is the rest of the script,
  // and "-->" is a comment only at the start of a line.
  const std::vector<ScriptCase> cases = {
      {"semicolons everywhere", "\nvar a = 1;\nfoo(a);\n", false},
      {"one line", "var a = 1 // note", false},
      {"// swallows the code after it", "var a = 1; // note\nfoo(a);", true},
      {"// at the end swallows nothing", "foo(); // done\n", false},
      {"// followed by comments only", "foo();\n// a\n/* b */\n", false},
      {"block comments are fine", "/* a\n b */\nfoo();", false},
      {"no semicolon between statements", "a = 1\nb = 2", true},
      {"call after call", "foo()\nbar()", true},
      {"expression goes on over lines", "var a = 1 +\n2;\nfoo(a,\nb)", false},
      {"line starts with a dot", "$(x)\n.show()\n.hide();", false},
      {"if without braces", "if (a)\nfoo();", false},
      {"else after a call", "if (a) foo()\nelse bar()", true},
      {"function declaration before a call", "function f() {\n}\nf()", false},
      {"function expression before a call", "var f = function() {\n}\nf()", true},
      {"arrow function before a call", "const f = () => {\n}\nf()", true},
      {"object literal before a call", "var o = {\na: 1\n}\nfoo()", true},
      {"object literal lines", "var o = {\na: 1,\nb: [1,\n2]\n};", false},
      {"class before a call", "class A {\nm() {}\n}\nnew A()", false},
      {"prefix ++ on the next line", "a\n++b", true},
      {"regex then a line", "var r = /a\\/b/g;\nfoo(r)", false},
      {"division over lines", "var x = a\n/ b;", false},
      {"template over lines", "var t = `a\nb ${c} d\n`;\nfoo(t);", false},
      {"string continued by backslash", "var s = 'a\\\nb';", false},
      {"string holding //", "var u = \"http://x\";\nfoo(u);", false},
      {"HTML comment opener swallows", "<!--\nfoo();\n//-->", true},
      {"CDATA idiom loses its comment", "<!--//--><![CDATA[//><!--\nfoo();\n//--><!]]>", true},
      {"one-line HTML comment alone is cut harmlessly", "<!-- hide -->\nfoo();", false},
      {"--> that no longer begins a line", "foo();\n-->", true},
      {"tab gluing two words", "var\tx = 1;", true},
      {"tab between operators", "x\t=\t1;", false},
      {"async function declaration", "async function f() {\n}\nf()", false},
      {"property named like a keyword", "a.default\nfoo()", true},
      {"keyword after an expression", "x = 1\nvar y = 2", true},
      {"return then a value", "return\n1", false},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(ScriptBreaksWhenJoined(c.script), c.breaks) << c.name;
  }
}

TEST(JoinedScriptTest, CleansAndJoinsLikeTheDefaultRules) {
  // Shows the steps in one string. The tabs go without leaving a blank, so "b\t(c)" becomes
  // "b(c)"; the HTML comment is cut; the CR LF and the run of two breaks with the indentation
  // after them each become one blank; and the CR at the end leaves nothing.
  EXPECT_EQ(JoinedScript("\tvar a;\r\n<!--x--> b\t(c);\n\n  d\r"), "var a; b(c); d");
}

TEST(WarningTextTest, CountsAndPointsAtTheFirst) {
  EXPECT_EQ(WarningText({WarningKind::kPre, 3, 120, true, false}),
            "3 <pre> blocks would lose their line breaks (the first is here)");
  // With a count of one the noun and "its" are singular, and the remark about the first is left
  // out.
  EXPECT_EQ(WarningText({WarningKind::kPre, 1, 7, false, true}),
            "1 <pre> block would lose its tabs");
  EXPECT_EQ(WarningText({WarningKind::kXmp, 2, 7, true, true}),
            "2 <xmp> blocks would lose their line breaks and tabs (the first is here)");
  EXPECT_EQ(WarningInPlainWords({WarningKind::kPre, 1, 3, false, true}),
            "1 preformatted block (<pre>) would lose its tabs. It begins on line 3.");
  EXPECT_EQ(WarningInPlainWords({WarningKind::kPre, 2, 3, true, false}),
            "2 preformatted blocks (<pre>) would lose their line breaks and show as one line. "
            "The first begins on line 3.");
  // Counts from a thousand on are written with a comma. The two flags are left out for kinds other
  // than the blocks, as their wording does not depend on them here.
  EXPECT_EQ(WarningText({WarningKind::kTab, 1234, 1}),
            "1,234 tabs between two characters would be removed, gluing them together (the "
            "first is here)");
  EXPECT_EQ(WarningInPlainWords({WarningKind::kScript, 2, 12}),
            "2 scripts in the page would stop working once their lines are joined. The first "
            "begins on line 12.");
  EXPECT_EQ(WarningText({WarningKind::kCssPreformatted, 2, 9}),
            "2 elements made preformatted by CSS would lose their line breaks or tabs (the "
            "first is here)");
  EXPECT_EQ(WarningText({WarningKind::kCssUnreadSelector, 1, 4}),
            "1 CSS selector that keeps line breaks could not be read, so the elements it "
            "selects would lose their line breaks");
  // Goes over the kinds by number, up to kCssUnreadSelector, to catch one without proper wording.
  // A kind added after that enumerator is tested only if this bound is moved along.
  for (int kind = 0; kind <= static_cast<int>(WarningKind::kCssUnreadSelector); ++kind) {
    // One and two are the counts where the wording changes: the remark about the first must appear
    // for two and must not for one.
    for (std::size_t count : {1u, 2u}) {
      const PageWarning warning{static_cast<WarningKind>(kind), count, 5};
      EXPECT_TRUE(WarningText(warning).starts_with(std::to_string(count) + " ")) << kind;
      EXPECT_NE(WarningText(warning).find(" would "), std::string::npos) << kind;
      EXPECT_EQ(WarningText(warning).ends_with(" (the first is here)"), count > 1) << kind;
      EXPECT_NE(WarningInPlainWords(warning).find("line 5."), std::string::npos) << kind;
    }
  }
}

}  // namespace
}  // namespace tarvik
