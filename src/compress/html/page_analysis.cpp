#include "page_analysis.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "line_rules.h"
#include "page_scanner.h"
#include "script_joining.h"
#include "html_testing.h"
#include "value_format.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

using scan::Element;

constexpr std::size_t kKinds = 9;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

struct Found {
  std::size_t count = 0;
  std::size_t first = 0;  // where the first one noted stands
};
using Tally = std::array<Found, kKinds>;

// Adds what `later` found after what `into` found; a first at `unknown` stands at `known`.
void AddTally(Tally& into, const Tally& later, std::size_t unknown = 0, std::size_t known = 0) {
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    if (into[kind].count == 0) {
      into[kind].first = later[kind].first == unknown ? known : later[kind].first;
    }
    into[kind].count += later[kind].count;
  }
}

class Analysis {
 public:
  explicit Analysis(std::string_view page) : page_(page) {}

  // Tabs are found in a pass of their own, over each part of the page before it is
  // scanned: the few that stand between two non-blank bytes are kept, and judged as the
  // scan passes them: those in comments and blocks count for nothing. A run of tabs never
  // crosses a line end, so parts cut at line ends share none.
  void AddTabs(std::size_t from, std::size_t to) {
    const char* s = page_.data();
    const std::size_t n = page_.size();
    for (std::size_t tab = scan::Find(s, from, to, '\t'); tab != scan::kNone;) {
      std::size_t after = tab;
      while (after < n && s[after] == '\t') ++after;
      if (tab > 0 && !IsBlank(s[tab - 1]) && after < n && !IsBlank(s[after])) {
        tabs_.push_back(tab);
      }
      tab = after < to ? scan::Find(s, after, to, '\t') : scan::kNone;
    }
  }

  // The page again, with the bytes that have come since.
  void SetPage(std::string_view page) { page_ = page; }

  // At a point where the scan stands in plain markup, every tab before `at` counts.
  void SettleTabs(std::size_t at) { ShowTabsBefore(at); }

  // Inside an open block, no tab before `at` counts.
  void DropTabs(std::size_t at) { SkipTabsBefore(at); }

  // What was noted since the last call.
  Tally TakeTally() { return std::exchange(found_, Tally{}); }

  // Goes on as if inside a <pre> that already loses its line breaks, whose start is not
  // known yet: its warning is noted at kUnknownStart until SetBlockStart tells.
  static constexpr std::size_t kUnknownStart = static_cast<std::size_t>(-1);
  void AssumeInsideLosingPre() {
    depth_ = 1;
    block_ = Element::kPre;
    block_start_ = kUnknownStart;
    pending_ = loses_ = true;
  }
  std::size_t BlockStart() const { return block_start_; }
  void SetBlockStart(std::size_t start) { block_start_ = start; }

  // What decides how the rest of the page is judged, in a block: whether it loses already
  // or waits for text after a line break or tab.
  bool Loses() const { return loses_; }
  bool Pending() const { return pending_; }

  void Text(const char* b, const char* e) {
    if (depth_ > 0) BlockText(b, e);
  }
  void Tag(const char*, const char*) {}
  void Comment(const char* b, const char* e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n == 0) return;  // a scan in parts may pass a comment's end of bytes on
    const std::size_t at = Offset(b);
    // A scan in parts hands a comment over several lines over in pieces. The first ends
    // in a line feed, as every piece but the last of a comment does, and a comment that
    // ends here ends in '>'; one that spans lines is neither directive nor condition.
    const bool goes_on = std::exchange(comment_goes_on_, e[-1] != '>');
    if (goes_on) {
      SkipTabsBefore(Offset(e));
      return;
    }
    ShowTabsBefore(at);
    SkipTabsBefore(Offset(e));
    if (n < 7 || (b[4] != '#' && b[4] != '[') || std::string_view(e - 3, 3) != "-->") return;
    if (const std::string_view comment(b, n); FindLineEnd(comment, 0) != n) return;
    if (b[4] == '#' && scan::IsAsciiLetter(b[5])) Note(WarningKind::kServerSideInclude, at);
    if (scan::StartsWithNoCase(b + 4, n - 4, "[if")) Note(WarningKind::kConditionalComment, at);
  }
  void Open(Element element, std::size_t start, std::size_t body) {
    switch (element) {
      case Element::kPre:
      case Element::kListing:
        if (depth_ == 0) StartBlock(element, start, body);
        ++depth_;
        newline_at_ = body;
        break;
      case Element::kXmp:
      case Element::kPlaintext:
        if (depth_ == 0) StartBlock(element, start, body);
        break;
      case Element::kTextarea:
        newline_at_ = body;
        raw_start_ = start;
        raw_body_ = body;
        break;
      case Element::kScript:
        javascript_ = IsJavaScriptTag(page_.substr(start, body - start));
        raw_start_ = start;
        raw_body_ = body;
        break;
      default:
        break;
    }
  }
  void Close(Element element, std::size_t end) {
    switch (element) {
      case Element::kPre:
      case Element::kListing:
        if (--depth_ == 0) EndBlock(end);
        break;
      case Element::kXmp:
      case Element::kPlaintext:
        if (depth_ == 0) EndBlock(end);
        break;
      case Element::kTextarea:
      case Element::kScript:
        // A scan in parts hands the content over in pieces; it is judged whole.
        RawEnds(element, page_.data() + raw_body_, page_.data() + end);
        break;
      default:
        break;
    }
  }
  void Raw(Element element, const char* b, const char* e) {
    switch (element) {
      case Element::kXmp:
      case Element::kPlaintext:
        BlockText(b, e);
        break;
      default:
        break;
    }
  }

 private:
  void RawEnds(Element element, const char* b, const char* e) {
    if (element == Element::kTextarea) {
      b = SkipNewline(b, e);
      if (std::find_if(b, e, IsLineBreak) != e) {
        Note(WarningKind::kTextarea, raw_start_);
      }
    } else if (javascript_ && MayBreak(b, e) &&
               ScriptBreaksWhenJoined(std::string_view(b, static_cast<std::size_t>(e - b)))) {
      Note(WarningKind::kScript, raw_start_);
    }
  }

  std::size_t Offset(const char* p) const { return static_cast<std::size_t>(p - page_.data()); }

  void Note(WarningKind kind, std::size_t at) {
    Found& found = found_[static_cast<std::size_t>(kind)];
    if (found.count++ == 0) found.first = at;
  }

  // A script on one line with no tab and no comment mark has nothing for joining to break.
  static bool MayBreak(const char* b, const char* e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    return FindLineEnd(std::string_view(b, n), 0) != n || std::memchr(b, '\t', n) != nullptr ||
           std::memchr(b, '!', n) != nullptr;
  }

  // The tabs before `at` not yet judged count, unless a block holds them.
  void ShowTabsBefore(std::size_t at) {
    for (; next_tab_ < tabs_.size() && tabs_[next_tab_] < at; ++next_tab_) {
      if (depth_ == 0 && !in_raw_block_) Note(WarningKind::kTab, tabs_[next_tab_]);
    }
  }
  void SkipTabsBefore(std::size_t at) {
    while (next_tab_ < tabs_.size() && tabs_[next_tab_] < at) ++next_tab_;
  }

  // The line break right after the start tag of <pre>, <listing> or <textarea> is no
  // content; browsers drop it.
  const char* SkipNewline(const char* b, const char* e) const {
    if (Offset(b) != newline_at_ || b == e || !IsLineBreak(*b)) return b;
    return b + NextLine(std::string_view(b, static_cast<std::size_t>(e - b)), 0);
  }

  void StartBlock(Element element, std::size_t start, std::size_t body) {
    ShowTabsBefore(body);
    in_raw_block_ = element == Element::kXmp || element == Element::kPlaintext;
    block_ = element;
    block_start_ = start;
    pending_ = false;
    loses_ = false;
  }
  void EndBlock(std::size_t end) {
    SkipTabsBefore(end);
    in_raw_block_ = false;
    if (!loses_) return;
    switch (block_) {
      case Element::kPre:
        Note(WarningKind::kPre, block_start_);
        break;
      case Element::kListing:
        Note(WarningKind::kListing, block_start_);
        break;
      case Element::kXmp:
        Note(WarningKind::kXmp, block_start_);
        break;
      default:
        Note(WarningKind::kPlaintext, block_start_);
        break;
    }
  }
  // A line break or a tab in a block matters once text follows it; trailing ones do not.
  void BlockText(const char* b, const char* e) {
    if (loses_) return;
    b = SkipNewline(b, e);
    if (!pending_) {
      b = std::find_if(b, e, [](char c) { return IsLineBreak(c) || c == '\t'; });
      if (b == e) return;
      pending_ = true;
    }
    loses_ = std::find_if(b, e, [](char c) { return !scan::IsSpace(c); }) != e;
  }

  std::string_view page_;
  Tally found_{};
  int depth_ = 0;  // open <pre> and <listing>
  Element block_ = Element::kNone;
  std::size_t block_start_ = 0;
  bool in_raw_block_ = false;
  std::vector<std::size_t> tabs_;  // tabs between two non-blank bytes, in order
  std::size_t next_tab_ = 0;       // the first not yet judged
  bool pending_ = false;
  bool loses_ = false;
  std::size_t newline_at_ = static_cast<std::size_t>(-1);
  std::size_t raw_start_ = 0;
  std::size_t raw_body_ = 0;
  bool javascript_ = false;
  bool comment_goes_on_ = false;  // the last comment's bytes so far did not end it
};

// The 1-based line of each offset in `offsets`, which must be sorted.
std::vector<std::size_t> LinesAt(std::string_view page, const std::vector<std::size_t>& offsets) {
  std::vector<std::size_t> lines;
  std::size_t line = 1;
  std::size_t from = 0;
  for (std::size_t offset : offsets) {
    line += CountLineEnds(page, from, offset);
    from = offset;
    lines.push_back(line);
  }
  return lines;
}

std::vector<PageWarning> WarningsOf(std::string_view page, const Tally& found) {
  std::vector<std::size_t> offsets;
  for (const Found& kind : found) {
    if (kind.count > 0) offsets.push_back(kind.first);
  }
  std::sort(offsets.begin(), offsets.end());
  const std::vector<std::size_t> lines = LinesAt(page, offsets);
  std::vector<PageWarning> warnings;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    if (found[kind].count == 0) continue;
    const auto at = std::lower_bound(offsets.begin(), offsets.end(), found[kind].first);
    warnings.push_back({static_cast<WarningKind>(kind), found[kind].count,
                        lines[static_cast<std::size_t>(at - offsets.begin())]});
  }
  return warnings;
}

// A scan of the page with what it has found, from where it began up to `resume`.
struct Chain {
  explicit Chain(std::string_view page)
      : analysis(std::make_unique<Analysis>(page)),
        scanner(std::make_unique<scan::Scanner<Analysis>>(*analysis)) {}
  std::unique_ptr<Analysis> analysis;
  std::unique_ptr<scan::Scanner<Analysis>> scanner;
  std::size_t resume = 0;  // where the next bytes are scanned from
  std::size_t tried = 0;   // how far a tag the bytes have not finished was looked at
};

// Where a scan stands after a piece: when `settled`, it stands in markup at the piece's
// end with `open` elements, and two scans that stand alike judge the rest alike.
struct Standing {
  bool settled = false;
  std::vector<Element> open;
  bool loses = false;  // in a block, whether it loses already
  bool pending = false;
  std::size_t block_start = 0;  // where the block began, as this scan saw it

  friend bool operator==(const Standing& a, const Standing& b) {
    return a.settled && b.settled && a.open == b.open &&
           (a.open.empty() || (a.loses == b.loses && a.pending == b.pending));
  }
};

// Scans page[from, to), which follows the bytes `chain` has scanned and ends at a line end
// or, when `last`, at the page's end, into `tally`; returns where the scan stands then.
Standing ScanPiece(const char* page, std::size_t from, std::size_t to, bool last, Chain& chain,
                   Tally& tally) {
  chain.analysis->AddTabs(from, to);
  Standing standing;
  // A tag the bytes have not finished is scanned again with the next piece, from its '<'.
  // Looking again only once the bytes after it have doubled keeps a tag that never ends,
  // an unclosed quote say, from making the scan quadratic.
  if (!last && chain.resume < from && to - chain.resume < 2 * (chain.tried - chain.resume)) {
    tally = chain.analysis->TakeTally();
    return standing;
  }
  chain.tried = to;
  chain.resume += chain.scanner->Scan(page + chain.resume, to - chain.resume, chain.resume, last);
  if (last) {
    chain.analysis->SettleTabs(to);
  } else if (chain.resume == to && chain.scanner->InMarkup()) {
    standing.settled = true;
    standing.open = chain.scanner->OpenElements();
    standing.loses = chain.analysis->Loses();
    standing.pending = chain.analysis->Pending();
    standing.block_start = chain.analysis->BlockStart();
    // Tabs are judged lazily; here it is known how.
    if (standing.open.empty()) {
      chain.analysis->SettleTabs(to);
    } else {
      chain.analysis->DropTabs(to);
    }
  }
  tally = chain.analysis->TakeTally();
  return standing;
}

// A scan of a part from a guess at where the page's scan stands at its start, with a
// tally and a standing after each piece; standings[0] is the guess.
struct Guess {
  explicit Guess(std::string_view page) : chain(page) {}
  Chain chain;
  std::vector<Tally> tallies;
  std::vector<Standing> standings;
};

// A part of the page, cut into pieces at line ends, scanned from two guesses: in markup
// with nothing open, as most line ends of a page stand, and inside a <pre> that loses its
// line breaks, as a page of long preformatted texts mostly stands. The first part needs
// no guess.
struct Part {
  explicit Part(std::string_view page) : plain(page), in_pre(page) {}
  std::vector<std::size_t> cuts;  // where its pieces begin, and its end
  bool last = false;              // it ends the page
  Guess plain;
  Guess in_pre;
  std::size_t pieces() const { return cuts.size() - 1; }
};

void ScanGuess(const char* page, const Part& part, Guess& guess) {
  guess.chain.resume = part.cuts.front();
  for (std::size_t k = 0; k < part.pieces(); ++k) {
    guess.tallies.emplace_back();
    guess.standings.push_back(ScanPiece(page, part.cuts[k], part.cuts[k + 1],
                                        part.last && k + 1 == part.pieces(), guess.chain,
                                        guess.tallies.back()));
  }
}

}  // namespace

// The parts of a page, each scanned from its guesses on a few threads as soon as it is
// handed over, and their findings put together. Where the page's scan stands at a part's
// start as one guess stood, that guess's findings hold; otherwise the page's scan goes on
// through the part until it stands as a guess does after the same piece, from where on
// they judge the page alike. The findings are exactly those of one scan over the page.
class PartScans {
 public:
  PartScans(WorkerPool& pool, std::size_t piece)
      : pool_(pool), piece_(std::max<std::size_t>(piece, 1)) {}
  ~PartScans() { Stop(); }

  // Hands over page[from, to): it follows the part before, ends at a line feed or, when
  // `last`, at the page's end, and its bytes must stay as they are until Finish or Stop.
  void Add(std::string_view page, std::size_t from, std::size_t to, bool last) {
    // A failure here ends the search once Finish is reached, not the reading of the page.
    try {
      AddPart(page, from, to, last);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  // The warnings of `page`, the whole page, once every part has been handed over.
  std::vector<PageWarning> Finish(std::string_view page) {
    {
      std::unique_lock lock(mutex_);
      // The run waits for the result, so its own thread scans what no other has taken.
      while (!tasks_.empty()) RunTask(lock);
      done_.wait(lock, [this] { return pending_ == 0; });
    }
    Stop();
    if (failure_) std::rethrow_exception(failure_);
    if (parts_.empty()) return {};
    const char* const bytes = page.data();
    for (const auto& part : parts_) {
      part->plain.chain.analysis->SetPage(page);
      part->in_pre.chain.analysis->SetPage(page);
    }
    Tally found{};
    for (const Tally& tally : parts_[0]->plain.tallies) AddTally(found, tally);
    Chain* chain = &parts_[0]->plain.chain;
    Standing standing = parts_[0]->plain.standings.back();
    for (std::size_t i = 1; i < parts_.size(); ++i) {
      Part& part = *parts_[i];
      const std::size_t size = part.pieces();
      Guess* alike = nullptr;
      std::size_t b = 0;  // pieces of the part the page's scan has been through
      for (;;) {
        for (Guess* guess : {&part.plain, &part.in_pre}) {
          if (guess->standings.size() > b && guess->standings[b] == standing) alike = guess;
        }
        if (alike != nullptr || b == size) break;
        Tally tally;
        standing = ScanPiece(bytes, part.cuts[b], part.cuts[b + 1], part.last && b + 1 == size,
                             *chain, tally);
        AddTally(found, tally);
        ++b;
      }
      if (alike == nullptr) continue;
      // Inside a block, the guess may have seen it begin elsewhere, or not at all: the block
      // began where the page's scan saw it begin.
      const std::size_t unknown =
          standing.open.empty() ? Analysis::kUnknownStart : alike->standings[b].block_start;
      const std::size_t start = chain->analysis->BlockStart();
      for (; b < size; ++b) AddTally(found, alike->tallies[b], unknown, start);
      if (alike->chain.analysis->BlockStart() == unknown) {
        alike->chain.analysis->SetBlockStart(start);
      }
      chain = &alike->chain;
      standing = alike->standings.back();
    }
    return WarningsOf(page, found);
  }

  // Waits for the scans that have begun and drops the rest.
  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      pending_ -= tasks_.size();
      tasks_.clear();
    }
    for (WorkerPool::Crew& crew : crews_) {
      try {
        crew.Wait();
      } catch (...) {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
    crews_.clear();
  }

 private:
  struct Task {
    const char* page;
    const Part* part;
    Guess* guess;
  };

  // Takes the tasks waiting until there are none; the thread then goes back to the pool
  // rather than wait for the next part of a page that is still being read.
  void Work() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !tasks_.empty()) RunTask(lock);
  }

  // Add, which may fail.
  void AddPart(std::string_view page, std::size_t from, std::size_t to, bool last) {
    auto part = std::make_unique<Part>(page);
    part->last = last;
    part->cuts = {from};
    for (std::size_t at = from + piece_; at < to;) {
      const std::size_t feed = page.substr(0, to).find('\n', at - 1);
      if (feed == std::string_view::npos || feed + 1 >= to) break;
      part->cuts.push_back(feed + 1);
      at = feed + 1 + piece_;
    }
    part->cuts.push_back(to);
    Standing plain;
    plain.settled = true;
    part->plain.standings.push_back(plain);
    const bool first = parts_.empty();
    if (!first) {
      part->in_pre.chain.scanner->AssumeOpen(Element::kPre);
      part->in_pre.chain.analysis->AssumeInsideLosingPre();
      Standing in_pre;
      in_pre.settled = true;
      in_pre.open = {Element::kPre};
      in_pre.loses = in_pre.pending = true;
      in_pre.block_start = Analysis::kUnknownStart;
      part->in_pre.standings.push_back(in_pre);
    }
    std::size_t waiting;
    {
      const std::lock_guard lock(mutex_);
      tasks_.push_back({page.data(), part.get(), &part->plain});
      if (!first) tasks_.push_back({page.data(), part.get(), &part->in_pre});
      pending_ += first ? 1 : 2;
      parts_.push_back(std::move(part));
      waiting = tasks_.size();
    }
    // Idle threads of the pool take the tasks; none is waited for, and what none takes
    // Finish does.
    WorkerPool::Crew crew = pool_.Reserve(waiting);
    if (crew.size() == 0) return;
    crew.Start([this](unsigned) { Work(); });
    crews_.push_back(std::move(crew));
  }

  // Runs the first task waiting, with `lock` held on the way in and out but not meanwhile.
  void RunTask(std::unique_lock<std::mutex>& lock) {
    const Task task = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    std::exception_ptr failure;
    try {
      ScanGuess(task.page, *task.part, *task.guess);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    if (--pending_ == 0) done_.notify_all();
  }

  WorkerPool& pool_;
  const std::size_t piece_;
  std::vector<std::unique_ptr<Part>> parts_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Task> tasks_;
  std::size_t pending_ = 0;  // tasks queued or running
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<WorkerPool::Crew> crews_;  // of the reading thread, or whichever finishes
};

namespace {

// A part is at least this large, so a page below two of them is scanned on one thread:
// starting threads would cost more.
constexpr std::size_t kLeastPart = std::size_t{1} << 20;
constexpr std::size_t kPiece = std::size_t{64} << 10;
// A page read from a pipe is scanned in parts of this size as it comes.
constexpr std::size_t kGrowingPart = std::size_t{4} << 20;

// One thread does it all.
std::vector<PageWarning> AnalyseOnOneThread(std::string_view page) {
  Analysis analysis(page);
  analysis.AddTabs(0, page.size());
  scan::Scanner<Analysis> scanner(analysis);
  scanner.Scan(page.data(), page.size(), 0, true);
  analysis.SettleTabs(page.size());
  return WarningsOf(page, analysis.TakeTally());
}

class BlockCollector {
 public:
  void Text(const char*, const char*) {}
  void Tag(const char*, const char*) {}
  void Comment(const char*, const char*) {}
  void Raw(Element, const char*, const char*) {}
  void Open(Element element, std::size_t start, std::size_t body) {
    open_.push_back(blocks_.size());
    blocks_.push_back({Kind(element), start, body, 0});
  }
  void Close(Element element, std::size_t end) {
    // Elements close innermost first, so the last open one of this kind is the one.
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (blocks_[open_[i]].kind == Kind(element)) {
        blocks_[open_[i]].end = end;
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
  std::vector<BlockSpan> Blocks() { return std::move(blocks_); }

 private:
  static BlockKind Kind(Element element) {
    switch (element) {
      case Element::kPre:
        return BlockKind::kPre;
      case Element::kXmp:
        return BlockKind::kXmp;
      case Element::kListing:
        return BlockKind::kListing;
      case Element::kPlaintext:
        return BlockKind::kPlaintext;
      case Element::kTextarea:
        return BlockKind::kTextarea;
      case Element::kScript:
        return BlockKind::kScript;
      default:
        return BlockKind::kStyle;
    }
  }
  std::vector<BlockSpan> blocks_;
  std::vector<std::size_t> open_;
};

// "1 <pre> block loses its" or "3 <pre> blocks lose their", and so on.
std::string Counted(std::size_t count, std::string_view one, std::string_view many) {
  return FormatValue(static_cast<double>(count), 0) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::vector<PageWarning> AnalysePage(std::string_view page) {
  WorkerPool alone(1);
  return AnalysePage(page, alone);
}

std::vector<PageWarning> AnalysePage(std::string_view page, WorkerPool& pool) {
  return GrowingPageAnalysis(pool).Finish(page);
}

GrowingPageAnalysis::GrowingPageAnalysis(WorkerPool& pool)
    : GrowingPageAnalysis(pool, kGrowingPart, kPiece, kLeastPart) {}

GrowingPageAnalysis::GrowingPageAnalysis(WorkerPool& pool, std::size_t part, std::size_t piece,
                                         std::size_t least_part)
    : scans_(std::make_unique<PartScans>(pool, piece)),
      threads_(pool.threads()),
      part_(std::max<std::size_t>(part, 1)),
      least_part_(std::max<std::size_t>(least_part, 1)) {}

GrowingPageAnalysis::~GrowingPageAnalysis() = default;

void GrowingPageAnalysis::Grow(std::string_view text) {
  while (text.size() - next_ >= part_) {
    // A long line is searched for its end once, not again with every read.
    const std::size_t feed = text.find('\n', std::max(looked_, next_ + part_ - 1));
    // The part handed over must end before the bytes so far do: were the page to end right
    // there, its last part would have to know it.
    if (feed == std::string_view::npos || feed + 1 >= text.size()) {
      looked_ = text.size() - 1;
      return;
    }
    scans_->Add(text, next_, feed + 1, false);
    next_ = looked_ = feed + 1;
  }
}

void GrowingPageAnalysis::Stop() { scans_->Stop(); }

std::vector<PageWarning> GrowingPageAnalysis::Finish(std::string_view text) {
  // The rest is cut into as many parts as there are pairs of threads, at line feeds; every
  // part but the page's first takes two.
  const std::size_t rest = text.size() - next_;
  const std::size_t count =
      std::max<std::size_t>(1, std::min<std::size_t>((threads_ + 1) / 2, rest / least_part_));
  if (next_ == 0 && count == 1) {
    Stop();
    return AnalyseOnOneThread(text);
  }
  for (std::size_t i = 1; i < count && next_ < text.size(); ++i) {
    const std::size_t feed =
        text.find('\n', std::max(next_, text.size() - rest + rest / count * i));
    if (feed == std::string_view::npos || feed + 1 >= text.size()) break;
    scans_->Add(text, next_, feed + 1, false);
    next_ = feed + 1;
  }
  scans_->Add(text, next_, text.size(), true);
  next_ = text.size();
  return scans_->Finish(text);
}

std::vector<BlockSpan> FindBlocks(std::string_view page) {
  BlockCollector collector;
  scan::Scanner<BlockCollector> scanner(collector);
  scanner.Scan(page.data(), page.size(), 0, true);
  return collector.Blocks();
}

std::string WarningText(const PageWarning& warning) {
  const std::size_t n = warning.count;
  auto block = [&](const std::string& tag) {
    return Counted(n, tag + " block would lose its", tag + " blocks would lose their") +
           " line breaks or tabs";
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
    case WarningKind::kTextarea:
      text = Counted(n, "<textarea> would lose its", "<textarea> boxes would lose their") +
             " line breaks";
      break;
    case WarningKind::kScript:
      text = Counted(n, "inline script would break when its",
                     "inline scripts would break when their") +
             " lines are joined";
      break;
    case WarningKind::kTab:
      text = Counted(n, "tab between two characters would be",
                     "tabs between two characters would be") +
             " removed, gluing them together";
      break;
    case WarningKind::kServerSideInclude:
      text =
          Counted(n, "server-side include would be", "server-side includes would be") + " removed";
      break;
    case WarningKind::kConditionalComment:
      text =
          Counted(n, "conditional comment would be", "conditional comments would be") + " removed";
      break;
  }
  // The line the warning is given at is the first one's.
  return n > 1 ? text + " (the first is here)" : text;
}

std::string WarningInPlainWords(const PageWarning& warning) {
  const std::size_t n = warning.count;
  const std::string line = FormatValue(static_cast<double>(warning.first_line), 0);
  const std::string where =
      n == 1 ? " It begins on line " + line + "." : " The first begins on line " + line + ".";
  auto block = [&](std::string_view tag) {
    return Counted(n, "preformatted block (", "preformatted blocks (") + std::string(tag) +
           (n == 1 ? ") would lose its line breaks and tabs and show as one line."
                   : ") would lose their line breaks and tabs and show as one line.");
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
    case WarningKind::kServerSideInclude:
      return Counted(n,
                     "server-side include (<!--#include ...-->) would be removed, so the "
                     "server would no longer insert what it names.",
                     "server-side includes (<!--#include ...-->) would be removed, so the "
                     "server would no longer insert what they name.") +
             (n == 1 ? " It is on line " + line + "." : " The first is on line " + line + ".");
    case WarningKind::kConditionalComment:
      return Counted(n,
                     "conditional comment for old Internet Explorer (<!--[if ...]>) would "
                     "be removed.",
                     "conditional comments for old Internet Explorer (<!--[if ...]>) would "
                     "be removed.") +
             (n == 1 ? " It is on line " + line + "." : " The first is on line " + line + ".");
  }
  return {};
}

}  // namespace tarvik
