// The search for warnings: the one scan over a page of a few megabytes or less, and over a
// larger one the search in parts on several threads, also while a pipe is read, which
// gives exactly what the one scan gives.

#include "page_analysis.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "budgets.h"
#include "html_testing.h"
#include "page_scanner.h"
#include "warning_scan.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

using scan::Element;

// A scan of the page with what it has found, from where it began up to `resume`.
struct Chain {
  explicit Chain(std::string_view page)
      : analysis(std::make_unique<WarningScan>(page)),
        scanner(std::make_unique<scan::Scanner<WarningScan>>(*analysis)) {}
  std::unique_ptr<WarningScan> analysis;
  std::unique_ptr<scan::Scanner<WarningScan>> scanner;
  std::size_t resume = 0;  // where the next bytes are scanned from
  std::size_t tried = 0;   // how far a tag the bytes have not finished was looked at
};

// Where a scan stands after a piece: when `settled`, it stands in markup at the piece's
// end with `open` elements, and two scans that stand alike judge the rest alike.
struct Standing {
  bool settled = false;
  std::vector<Element> open;
  BlockLoss loss;               // in a block, what it loses already
  std::size_t block_start = 0;  // where the block began, as this scan saw it

  friend bool operator==(const Standing& a, const Standing& b) {
    return a.settled && b.settled && a.open == b.open && (a.open.empty() || a.loss == b.loss);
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
    standing.loss = chain.analysis->Loss();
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
  std::vector<PageWarning> Finish(std::string_view page, const LinkedSheets& linked) {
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
          standing.open.empty() ? WarningScan::kUnknownStart : alike->standings[b].block_start;
      const std::size_t start = chain->analysis->BlockStart();
      for (; b < size; ++b) AddTally(found, alike->tallies[b], unknown, start);
      if (alike->chain.analysis->BlockStart() == unknown) {
        alike->chain.analysis->SetBlockStart(start);
      }
      chain = &alike->chain;
      standing = alike->standings.back();
    }
    NoteCss(page, linked, found);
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
      in_pre.loss = part->in_pre.chain.analysis->Loss();
      in_pre.block_start = WarningScan::kUnknownStart;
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

// Where a scan of a part is compared with the guesses that scanned it: often enough that
// a wrong guess costs little of the part again.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// One thread does it all.
std::vector<PageWarning> AnalyseOnOneThread(std::string_view page, const LinkedSheets& linked) {
  WarningScan analysis(page);
  analysis.AddTabs(0, page.size());
  scan::Scanner<WarningScan> scanner(analysis);
  scanner.Scan(page.data(), page.size(), 0, true);
  analysis.SettleTabs(page.size());
  Tally found = analysis.TakeTally();
  NoteCss(page, linked, found);
  return WarningsOf(page, found);
}

}  // namespace

std::vector<PageWarning> AnalysePage(std::string_view page) {
  WorkerPool alone(1);
  return AnalysePage(page, alone);
}

std::vector<PageWarning> AnalysePage(std::string_view page, WorkerPool& pool,
                                     const LinkedSheets& linked) {
  return GrowingPageAnalysis(pool).Finish(page, linked);
}

// A page read from a pipe is handed over in parts of kShareFrom bytes as it comes. At the end
// no part is less than a chunk, so a page below two chunks is scanned on one thread:
// starting threads would cost more.
GrowingPageAnalysis::GrowingPageAnalysis(WorkerPool& pool)
    : GrowingPageAnalysis(pool, kShareFrom, kPiece, kChunk) {}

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

std::vector<PageWarning> GrowingPageAnalysis::Finish(std::string_view text,
                                                     const LinkedSheets& linked) {
  // The rest is cut into as many parts as there are pairs of threads, at line feeds; every
  // part but the page's first takes two.
  const std::size_t rest = text.size() - next_;
  const std::size_t count =
      std::max<std::size_t>(1, std::min<std::size_t>((threads_ + 1) / 2, rest / least_part_));
  if (next_ == 0 && count == 1) {
    Stop();
    return AnalyseOnOneThread(text, linked);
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
  return scans_->Finish(text, linked);
}

}  // namespace tarvik
