#pragma once

// What the default rules would change in how a browser shows a page. One pass over the
// page's bytes, before anything is written, finds each kind of damage with its count and
// the line of its first case, so that qor can warn on standard error and the window can
// ask before it compresses.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "css_marks.h"

namespace tarvik {

class WorkerPool;

enum class WarningKind {
  kPre,                // <pre> blocks that lose a line break or a tab once joined
  kXmp,                // the same for <xmp>,
  kListing,            // <listing>
  kPlaintext,          // and <plaintext>
  kTextarea,           // <textarea> content over several lines
  kScript,             // inline scripts that stop working once joined (see ScriptBreaksWhenJoined)
  kTab,                // tabs between two non-blank characters, which glue them together
  kServerSideInclude,  // one-line <!--#include ...--> and other <!--# directives
  kCssPreformatted,    // elements whose line breaks CSS makes show (see css_marks.h)
  kCssUnreadSelector,  // selectors of such CSS that the matcher cannot read
};

struct PageWarning {
  WarningKind kind;
  std::size_t count;       // how many blocks, scripts, tabs or comments
  std::size_t first_line;  // 1-based line of the first; CR LF, LF and CR each end a line
  // What the blocks of the kind lose, taken together, for <pre>, <xmp>, <listing> and
  // <plaintext>: their line breaks, their tabs, or both.
  bool line_breaks = false;
  bool tabs = false;
};

// The warnings for `page`, one per kind found, in the order of WarningKind; empty when the
// default rules keep what the page shows. Tag names are read in any case; the content of
// <script>, <style>, <textarea>, <title> and <xmp> is raw text, as is all after <plaintext>;
// what a comment hides counts for nothing; quoted attribute values may hold '>'.
// A block counts when its text, tags and comments aside, holds a line break or a tab: the
// first line break after <pre> or <listing>, which browsers drop, becomes a blank that
// shows once joined, and a last one a blank in its text. A <textarea> counts for any line
// break in its text, the first one included. A tab counts once per run of tabs between two
// non-blank bytes, outside comments and those blocks, unless it follows the '>' of a start
// tag that begins its line or follows a blank (the blank stands for it once joined), other
// than <img>, <input>, <embed> and <textarea>.
//   AnalysePage("<pre>a\n b</pre>") == {{WarningKind::kPre, 1, 1, true, false}}
//   AnalysePage("<PRE>a b</PRE>\n").empty()
std::vector<PageWarning> AnalysePage(std::string_view page);
// The same, a page of a few megabytes or more scanned in parts at once on the caller's thread
// and the idle ones of `pool`, with exactly the same result. Throws ThreadError when a thread
// cannot be started, and what a thread of the pool threw.
// The CSS of the page's style attributes and <style> blocks counts, and that of the sheets
// it links when `linked` tells where they are (see css_marks.h); throws FileError as
// StylesheetFiles::Read.
std::vector<PageWarning> AnalysePage(std::string_view page, WorkerPool& pool,
                                     const LinkedSheets& linked = {});

class PartScans;

// AnalysePage on a page while it is read, the text (without any UTF-8 mark) growing where
// it lies: parts of a few megabytes are scanned on the idle threads of `pool` as soon as they
// are in, the rest is shared among the pool and the thread that calls Finish, and Finish
// gives exactly what AnalysePage gives on the whole text.
//   GrowingPageAnalysis analysis(pool);
//   while (reading) analysis.Grow(text_so_far);
//   warnings = analysis.Finish(text);
class GrowingPageAnalysis {
 public:
  explicit GrowingPageAnalysis(WorkerPool& pool);
  ~GrowingPageAnalysis();  // stops, as Stop does

  // The text so far: what was handed over before, unchanged and where it was, and perhaps
  // more. Its bytes must stay until Finish or Stop returns.
  void Grow(std::string_view text);
  // Waits for the scans that have begun and drops the rest, so that the text may go.
  void Stop();
  // The whole text's warnings. Once only, and not after Stop. Throws what went wrong in the
  // search since it began (ThreadError, bad_alloc), once the scans have stopped.
  std::vector<PageWarning> Finish(std::string_view text, const LinkedSheets& linked = {});

 protected:
  // In parts of about `part` bytes as it grows and of at least `least_part` at the end, cut
  // into pieces of about `piece` (see GrowingPageAnalysisInParts).
  GrowingPageAnalysis(WorkerPool& pool, std::size_t part, std::size_t piece,
                      std::size_t least_part);

 private:
  std::unique_ptr<PartScans> scans_;
  unsigned threads_;
  std::size_t part_;
  std::size_t least_part_;
  std::size_t next_ = 0;    // where the next part begins
  std::size_t looked_ = 0;  // how far the text was searched for a line feed
};

// What qor prints after "name:LINE: warning: ", LINE being the first one's, e.g.
//   "3 <pre> blocks would lose their line breaks (the first is here)"
std::string WarningText(const PageWarning& warning);

// The same for a person in the window's box, in plain words, as one sentence.
std::string WarningInPlainWords(const PageWarning& warning);

// Elements whose content the rules treat apart, where they start and end in the page (see
// FindBlocks).
enum class BlockKind { kPre, kXmp, kListing, kPlaintext, kTextarea, kScript, kStyle };
struct BlockSpan {
  BlockKind kind;
  std::size_t start;  // the '<' of its start tag
  std::size_t body;   // one past the '>' of its start tag, where its content begins
  std::size_t end;    // the '<' of its end tag, or the page's size when it has none
};

}  // namespace tarvik
