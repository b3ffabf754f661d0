/*
 * Drives whole runs of pages through RunPages in temporary folders and compares the reported
 * outcomes with the bytes then found on disk. A run pulls its jobs from a callback that hands out
 * one PageJob per call and ends the list with an empty optional; a second callback receives a
 * RunOutcome for each job. Faults such as a refused thread or exhausted memory are injected
 * through seams, which outlast the call that sets them and so have to be switched off again before
 * another test runs. The rules for mirrored trees and skipped paths are checked without a run,
 * from tables of plain paths.
 */
#include "site_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "compression_run.h"
#include "file_io_seams.h"
#include "stylesheet_files.h"
#include "temp_folder.h"
#include "worker_pool.h"

namespace tarvik {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// The threads of this process now.
long ThreadsNow() {
  long threads = 0;
  // Linux lists one entry here per live thread of the process, the calling one included, so the
  // count is at least 1.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  return threads;
}

// Large enough that its refusal scan, its search for warnings, its compression and the hash
// of its backup are each worked on at once, where threads are to be had.
std::string LargePage() {
  // Each line adds 28 bytes, so the loop stops after 224695 lines at 6291460 bytes, 4 past the 6
  // MiB mark. The page always ends with a whole line.
  std::string page;
  while (page.size() < (std::size_t{6} << 20)) page += "  <p>a line of the page</p>\n";
  return page;
}

// Runs pages through RunPages on `threads`, each compressed over itself, and returns their
// outcomes; `while_done` is told of each on the calling thread, while the run's pool stands.
std::vector<RunOutcome> RunInPlace(const std::vector<std::string>& pages, unsigned threads,
                                   const std::string& backup_folder,
                                   const std::function<void()>& while_done = {}) {
  BackupFolder backups(backup_folder, BackupFolder::Naming::kRunFolder);
  // Shared by reference with the job callback below, which moves it on by one page per call. Jobs
  // are thus handed out in the order of `pages`, and a call after the last page ends the list.
  std::size_t next = 0;
  std::vector<RunOutcome> outcomes;
  RunPages(
      [&]() -> std::optional<SiteJob> {
        if (next == pages.size()) return std::nullopt;
        const std::string& page = pages[next++];
        return PageJob{FilePage{page}, FileOutput{page}};
      },
      backups, threads,
      [&](const SiteJob&, const RunOutcome& outcome) {
        // Called before the outcome is stored, and for failed pages as well as compressed ones.
        if (while_done) while_done();
        outcomes.push_back(outcome);
      });
  return outcomes;
}

// Turns the seams of the pool back off whatever way a test ends.
struct PoolSeams {
  // A destructor is used because a failed ASSERT returns from the test at once and would skip any
  // plain call that resets the seams. A test declares the object before it sets a seam.
  ~PoolSeams() {
    seams::FailThreadStarts(false);
    seams::BeforeTaskOnWorker(nullptr);
  }
};

// The fault has to arrive as the outcome of the page, not as an exception out of RunPages, which
// RunInPlace would let through and so fail the test. Four threads and a large page make sure that
// the run wants workers at all; with one thread neither seam would be reached.
TEST(SiteRunTest, AThreadThatCannotStartOrMemoryThatRunsOutEndsThePagesRunAndSaysSo) {
  struct Case {
    const char* name;
    bool fail_starts;
    void (*hook)();
    const char* reason;
  };
  // The first reason ends with the system's own text for EAGAIN, the error of a thread that cannot
  // be started.
  const Case cases[] = {
      {"no thread to start", true, nullptr,
       "cannot start a thread: Resource temporarily unavailable"},
      {"no memory in a worker", false, [] { throw std::bad_alloc(); }, "out of memory"},
  };
  const std::string bytes = LargePage();
  for (const Case& c : cases) {
    TempFolder dir;
    const std::string page = dir / "large.html";
    WriteBytes(page, bytes);
    const PoolSeams seams_off;
    seams::FailThreadStarts(c.fail_starts);
    seams::BeforeTaskOnWorker(c.hook);
    const std::vector<RunOutcome> outcomes = RunInPlace({page}, 4, dir / "backups");
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].status, RunStatus::kFailed) << c.name;
    EXPECT_EQ(outcomes[0].message, page + ": " + c.reason) << c.name;
    // The output is the page itself, so a failed run must leave the very bytes it started from.
    EXPECT_EQ(ReadBytes(page), bytes) << c.name;
  }
}

// Twelve pages on four threads link the same two sheets, one of which does not exist, and a third
// is reached only through an @import. The loader counts its calls by path, so a sheet loaded again
// for a second page, or by two threads at once, shows up as a count above 1.
TEST(SiteRunTest, ReadsEachSheetOnceForAllItsPages) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() / "site/css");
  WriteBytes(dir / "site/css/site.css", "@import 'more.css'; .verse { white-space: pre }");
  WriteBytes(dir / "site/css/more.css", "dt { white-space: pre-wrap }");
  std::vector<std::string> pages;
  for (int i = 0; i < 12; ++i) {
    pages.push_back(dir / ("site/" + std::to_string(i) + ".htm"));
    WriteBytes(pages.back(),
               "<link rel=stylesheet href=css/site.css><link rel=stylesheet href=css/gone.css>\n"
               "<div class=verse>a\n  b</div>\n<dt>c\n d</dt>\n<p>e\n f</p>\n");
  }
  // Guards `loads`, as pages worked on at once may ask for sheets from different threads. The lock
  // is held for the count alone, so the file itself is read outside it.
  std::mutex mutex;
  std::map<std::string, int> loads;
  StylesheetFiles sheets([&](const std::string& path) -> std::optional<std::string> {
    {
      const std::lock_guard lock(mutex);
      ++loads[path];
    }
    // The call is counted before this test, so the missing sheet has its place in the expected
    // map: its absence, too, may be looked up only once.
    if (!std::filesystem::exists(path)) return std::nullopt;
    return ReadBytes(path);
  });
  BackupFolder backups(dir / "backups", BackupFolder::Naming::kRunFolder);
  std::size_t next = 0;
  RunPages(
      [&]() -> std::optional<SiteJob> {
        if (next == pages.size()) return std::nullopt;
        const std::string& page = pages[next++];
        return PageJob{FilePage{page}, FileOutput{page}, {Rules::kCareful}};
      },
      backups, 4,
      [](const SiteJob&, const RunOutcome& outcome) {
        EXPECT_EQ(outcome.status, RunStatus::kCompressed) << outcome.message;
      },
      nullptr, {}, &sheets);
  for (const std::string& page : pages) {
    // Shows that the sheets were really applied: the div keeps its line break through site.css and
    // the dt through the imported more.css, while the p, which no sheet mentions, has its break
    // and space folded into one space.
    EXPECT_EQ(ReadBytes(page),
              "<!--QOR--><link rel=stylesheet href=css/site.css><link rel=stylesheet "
              "href=css/gone.css> <div class=verse>a\n  b</div> <dt>c\n d</dt> <p>e f</p>");
  }
  // The map is compared by exact path text, so the folder is brought into normal form, without "."
  // or ".." steps, to match the paths that the loader is given.
  const std::string css = (dir.path() / "site/css").lexically_normal().string();
  const std::map<std::string, int> once = {
      {css + "/gone.css", 1}, {css + "/more.css", 1}, {css + "/site.css", 1}};
  EXPECT_EQ(loads, once);
}

TEST(SiteRunTest, RunsOnNoMoreThreadsThanItIsGiven) {
  const std::string bytes = LargePage();
  TempFolder dir;
  std::vector<std::string> pages;
  for (const char* name : {"a.html", "b.html", "c.html", "d.html"}) {
    pages.push_back(dir / name);
    WriteBytes(pages.back(), bytes);
  }
  // ThreadSanitizer starts a thread of its own with the first one the process starts.
  std::thread([] {}).join();
  // The baseline counts the calling thread too, so a later count equal to it means that no thread
  // was added.
  const long before = ThreadsNow();
  long most = 0;
  {
    // With -j 1 the run needs no thread but the caller's: none may even start.
    const PoolSeams seams_off;
    // A thread refused here would turn the page's outcome into a failure, so the status checked
    // below proves that none was even tried, which a count taken at one moment could not.
    seams::FailThreadStarts(true);
    for (const RunOutcome& outcome :
         RunInPlace({pages[0]}, 1, dir / "backups", [&] { most = ThreadsNow(); })) {
      EXPECT_EQ(outcome.status, RunStatus::kCompressed) << outcome.message;
    }
    EXPECT_EQ(most, before);
  }
  // The window's run on one thread, counted while its chunks are compressed.
  WriteBytes(pages[0], bytes);
  LineBuffer memo1;
  CompressionRun run(memo1, {dir / "backups", false, 1});
  ASSERT_FALSE(run.Read(pages[0], pages[0], {}));
  // Reset to 0, a value no real count can have: should the progress callback never be called, the
  // comparison with `before` fails instead of passing on the old number.
  most = 0;
  RunControl control;
  control.progress = [&](Stage, std::uint64_t, std::uint64_t) {
    most = std::max(most, ThreadsNow());
  };
  EXPECT_EQ(run.Finish(Rules::kDefault, control).status, RunStatus::kCompressed);
  EXPECT_EQ(most, before);
  // Four large pages on three threads: the pool holds two besides the caller's.
  WriteBytes(pages[0], bytes);
  // The first page was compressed over itself by both runs above and is therefore written afresh;
  // the other three are still as first written. `most` goes on from the previous run, where it
  // equalled `before`, so it can only rise from there.
  for (const RunOutcome& outcome :
       RunInPlace(pages, 3, dir / "backups", [&] { most = std::max(most, ThreadsNow()); })) {
    EXPECT_EQ(outcome.status, RunStatus::kCompressed) << outcome.message;
  }
  // An upper bound rather than an exact count, since the threads are counted only when a page is
  // reported.
  EXPECT_LE(most, before + 2);
}

TEST(SiteRunTest, ASearchForWarningsThatOnlyInformsAndFailsLeavesThePageCompressed) {
  // On two threads, a large page's second task on the pool's thread is its search aside:
  // the first is its refusal scan.
  static std::atomic<int> tasks;
  // Static, so that the hook can use it without a capture, and therefore set back to 0 here: a
  // repeated run of the test in the same process would otherwise start from the old count and
  // never hit 2.
  tasks = 0;
  const PoolSeams seams_off;
  seams::BeforeTaskOnWorker([] {
    // Only the second task fails. Later ones count on to 3 and beyond and run normally, unlike in
    // the test above where the hook throws in every task and the page fails.
    if (++tasks == 2) throw std::bad_alloc();
  });
  TempFolder dir;
  const std::string page = dir / "large.html";
  WriteBytes(page, LargePage() + "<pre>a\n b</pre>\n");
  const std::vector<RunOutcome> outcomes = RunInPlace({page}, 2, dir / "backups");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].status, RunStatus::kCompressed) << outcomes[0].message;
  // The failure is told in a field of its own, so the page's status stays that of a success.
  EXPECT_EQ(outcomes[0].search_failure, "could not look for warnings: out of memory");
  EXPECT_TRUE(outcomes[0].warnings.empty());
}

// Names are compared by whole path steps: "/site2" is not inside "/site" although the text starts
// alike. For a single page what counts is where its output lands, not whether it lies in the tree:
// "/s/sub/p.htm" written to "/s/p.htm" is no clash, while an output equal to the source is one
// even under the unrelated tree "/o".
TEST(SiteRunTest, RefusesAMirroredTreeOverOrAmongItsSources) {
  struct Case {
    const char* name;
    const char* tree;
    MirrorSource source;
    MirrorClash clash;
  };
  const Case cases[] = {
      {"the folder itself", "/s", {"/s", true, ""}, MirrorClash::kTreeIsSource},
      {"below the folder", "/s/out", {"/s", true, ""}, MirrorClash::kTreeInSource},
      {"around the folder", "/s", {"/s/sub", true, ""}, MirrorClash::kSourceInTree},
      {"the root around all", "/", {"/s", true, ""}, MirrorClash::kSourceInTree},
      {"a folder sharing the name's start", "/site2", {"/site", true, ""}, MirrorClash::kNone},
      {"beside the folder", "/out", {"/s", true, ""}, MirrorClash::kNone},
      {"a page over itself", "/s", {"/s/p.htm", false, "/s/p.htm"}, MirrorClash::kOutputIsSource},
      {"a page through a link",
       "/o",
       {"/s/p.htm", false, "/s/p.htm"},
       MirrorClash::kOutputIsSource},
      {"a page deeper in the tree", "/s", {"/s/sub/p.htm", false, "/s/p.htm"}, MirrorClash::kNone},
      {"a page elsewhere", "/o", {"/s/p.htm", false, "/o/p.htm"}, MirrorClash::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClashOfMirror(c.tree, c.source), c.clash) << c.name;
  }
}

TEST(SiteRunTest, TellsOfPagesReplacedWhenTheLastFlushFails) {
  testing::TempFolder dir;
  std::vector<std::string> pages;
  for (const char* name : {"a.htm", "b.htm", "c.htm"}) {
    pages.push_back(dir / name);
    testing::WriteBytes(pages.back(), " page \n");
  }
  BackupFolder backups(dir / "Backup", BackupFolder::Naming::kRunFolder);
  std::size_t next = 0;
  std::vector<RunOutcome> outcomes;
  seams::FailNewNames(true);
  RunPages(
      [&]() -> std::optional<SiteJob> {
        if (next == pages.size()) return std::nullopt;
        const std::string& page = pages[next++];
        return PageJob{FilePage{page}, FileOutput{page}};
      },
      backups, 2, [&](const SiteJob&, const RunOutcome& outcome) { outcomes.push_back(outcome); });
  // Switched off before the first assertion, because a failed ASSERT would leave the test and
  // carry the fault into the next one.
  seams::FailNewNames(false);
  ASSERT_EQ(outcomes.size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(outcomes[i].status, RunStatus::kFailed);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the system's reason after it open.
    EXPECT_EQ(outcomes[i].message.rfind(pages[i] + ": written, but a power cut may still undo "
                                                   "it: ",
                                        0),
              0u)
        << outcomes[i].message;
    EXPECT_EQ(testing::ReadBytes(pages[i]), "<!--QOR-->page") << "it was replaced";
    EXPECT_EQ(testing::ReadBytes(outcomes[i].backup_path), " page \n") << "and its backup kept";
  }
}

TEST(SiteRunTest, SkipsHiddenAndExcludedPathsBelowTheFolder) {
  struct Case {
    const char* relative;
    bool hidden;
    std::vector<std::string> excludes;
    bool skipped;
  };
  const Case cases[] = {
      {"a.html", false, {}, false},
      {".git", false, {}, true},
      {"sub/.#a.html", false, {}, true},
      {"sub/.#a.html", true, {}, false},
      {"lib/node_modules", true, {"node_modules"}, true},
      {"node_modules_old", true, {"node_modules"}, false},
      {"drafts", true, {"drafts/*"}, false},
      {"drafts/a.html", true, {"drafts/*"}, true},
      {"lib/drafts/a.html", true, {"drafts/*"}, false},
      {"lib/b.HTM", true, {"*.css", "*.HTM"}, true},
  };
  for (const Case& c : cases) {
    // The extra parentheses keep the macro from taking the comma inside the braces as the end of
    // its first argument.
    EXPECT_EQ((WalkFilter{c.hidden, c.excludes}.Skips(c.relative)), c.skipped)
        << c.relative << (c.hidden ? " with hidden names" : "");
  }
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

TEST(SiteRunTest, AStopBeginsNoJobAndPutsThePagesPreparedInPlace) {
  testing::TempFolder dir;
  std::vector<std::string> pages;
  const auto bytes_of = [](std::size_t i) {
    return std::string(" page ") + char('a' + i % 26) + "\n";
  };
  for (std::size_t i = 0; i < 40; ++i) pages.push_back(dir / (std::to_string(i) += ".htm"));
  struct Case {
    const char* name;
    std::size_t stop_at;  // the job that begins as the stop is requested
    unsigned threads;
  };
  const Case cases[] = {{"mid-batch, one thread", 10, 1},
                        {"mid-batch, many threads", 25, 4},
                        {"before the first", 0, 2}};
  for (const Case& c : cases) {
    // Written anew for each case, as the previous one left some pages compressed.
    for (std::size_t i = 0; i < pages.size(); ++i) testing::WriteBytes(pages[i], bytes_of(i));
    std::stop_source stop;
    SiteProgress progress;
    std::atomic<std::size_t> begun{0};
    progress.starting = [&] {
      // The old value is compared, so a `stop_at` of 10 fires as the eleventh job begins. That job
      // still finds the stop and is cancelled, which leaves exactly jobs 0 to 9 compressed on one
      // thread. Atomic because jobs may begin on several threads.
      if (begun++ == c.stop_at) stop.request_stop();
    };
    BackupFolder backups(dir / "Backup", BackupFolder::Naming::kRunFolder);
    std::size_t next = 0, asked_after_stop = 0, compressed = 0, cancelled = 0;
    RunPages(
        [&]() -> std::optional<SiteJob> {
          if (stop.stop_requested()) ++asked_after_stop;
          if (next == pages.size()) return std::nullopt;
          const std::string& page = pages[next++];
          return PageJob{FilePage{page}, FileOutput{page}};
        },
        backups, c.threads,
        [&](const SiteJob& job, const RunOutcome& outcome) {
          const std::string& page = std::get<FilePage>(std::get<PageJob>(job).source).path;
          // Read while the outcome is being told, so a page reported as compressed must already be
          // in place by then, not merely by the end of the run.
          const std::string bytes = testing::ReadBytes(page);
          if (outcome.status == RunStatus::kCompressed) {
            ++compressed;
            EXPECT_TRUE(bytes.starts_with("<!--QOR-->")) << c.name << ": " << page;
          } else {
            ++cancelled;
            EXPECT_EQ(outcome.status, RunStatus::kCancelled) << c.name << ": " << page;
            EXPECT_EQ(outcome.message, "") << c.name;
            EXPECT_FALSE(bytes.starts_with("<!--QOR-->")) << c.name << ": as it was: " << page;
          }
        },
        &progress, stop.get_token());
    EXPECT_EQ(asked_after_stop, 0u) << c.name << ": no more jobs asked for";
    // On many threads a job counted as begun may look for the stop only after a later one
    // asked for it.
    if (c.threads == 1) {
      EXPECT_EQ(compressed, c.stop_at) << c.name << ": the jobs begun before the stop";
    } else {
      EXPECT_LE(compressed, c.stop_at) << c.name << ": none begun after the stop";
    }
    EXPECT_EQ(compressed + cancelled, pages.size()) << c.name << ": one batch, every job told";
    // Cancelled pages count as placed too: in the first case 10 are compressed and 30 cancelled,
    // and the progress still reaches 40.
    EXPECT_EQ(progress.placed, pages.size()) << c.name;
  }
}

}  // namespace
}  // namespace tarvik
