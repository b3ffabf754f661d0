/*
 * Drives WorkerPool with real threads to check that nested loops stay within the pool's size, that
 * a failed thread start or a throwing worker reaches the caller, and that a page search leaves
 * thread priorities as they were. Work goes in through For, Beside or a reserved Crew, and results
 * shared between tasks are counted in atomics. The failure hooks are not tied to one pool, so the
 * test that sets them clears them again.
 */
#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "page_analysis.h"

namespace tarvik {
namespace {

// How many threads run work at once, and the most that ever did.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    const int running = ++now;
    // A failed exchange reloads seen with the current maximum, so the loop ends once this thread
    // has stored its count or another has stored one at least as high.
    for (int seen = most; running > seen && !most.compare_exchange_weak(seen, running);) {
    }
  }
  void Leave() { --now; }
};

TEST(WorkerPoolTest, WorkInsideWorkSharesTheBudgetAndIsAllDone) {
  WorkerPool pool(3);
  Concurrency concurrency;
  std::atomic<int> done{0};
  pool.For(8, [&](unsigned outer, std::size_t) {
    EXPECT_LT(outer, 3u);
    pool.For(50, [&](unsigned inner, std::size_t) {
      EXPECT_LT(inner, 3u);
      concurrency.Enter();
      ++done;
      concurrency.Leave();
    });
  });
  // Each of the 8 outer tasks runs 50 inner ones, so 400 in all.
  EXPECT_EQ(done, 400);
  EXPECT_LE(concurrency.most, 3);
}

// What a thread of the pool cannot do reaches the caller, and the pool goes on.
TEST(WorkerPoolTest, CarriesFailuresBackToTheCaller) {
  struct Case {
    const char* name;
    bool fail_starts;
    void (*hook)();
    std::string reason;
  };
  const Case cases[] = {
      {"no thread to start", true, nullptr,
       "cannot start a thread: Resource temporarily unavailable"},
      {"no memory in a worker", false, [] { throw std::bad_alloc(); }, "out of memory"},
  };
  for (const Case& c : cases) {
    WorkerPool pool(4);
    seams::FailThreadStarts(c.fail_starts);
    seams::BeforeTaskOnWorker(c.hook);
    std::string reason;
    try {
      pool.For(100, [](unsigned, std::size_t) {});
    } catch (const std::exception& error) {
      reason = FailureReason(error);
    }
    // Cleared before the second For, which must finish all 100 tasks on the very pool that just
    // failed.
    seams::FailThreadStarts(false);
    seams::BeforeTaskOnWorker(nullptr);
    EXPECT_EQ(reason, c.reason) << c.name;
    std::atomic<int> done{0};
    pool.For(100, [&](unsigned, std::size_t) { ++done; });
    EXPECT_EQ(done, 100) << c.name;
  }
}

TEST(WorkerPoolTest, BesideRunsOnTheCallersThreadWhenThePoolHasNoneIdle) {
  WorkerPool alone(1);
  const auto caller = std::this_thread::get_id();
  Beside<std::thread::id> here(alone, [] { return std::this_thread::get_id(); });
  EXPECT_EQ(here.Get(), caller);
  WorkerPool two(2);
  Beside<std::thread::id> aside(two, [] { return std::this_thread::get_id(); });
  EXPECT_NE(aside.Get(), caller);
  // The exception must wait for Get: one thrown while constructing would escape EXPECT_THROW.
  Beside<int> failing(two, []() -> int { throw std::bad_alloc(); });
  EXPECT_THROW(failing.Get(), std::bad_alloc);
}

// The run waits for the search, so its threads keep the process's priority after it.
TEST(WorkerPoolTest, SearchLeavesThePoolsThreadsAtTheirPriority) {
  std::string page;
  while (page.size() < (std::size_t{8} << 20)) page += "<p>a line of text</p>\n<pre>x\ny</pre>\n";
  WorkerPool pool(3);
  static_cast<void>(AnalysePage(page, pool));
  const int process = ::getpriority(PRIO_PROCESS, 0);
  WorkerPool::Crew crew = pool.Reserve(2);
  // With an empty crew nothing would be measured and lowered would stay 0.
  ASSERT_EQ(crew.size(), 2u);
  std::atomic<int> lowered{0};
  crew.Start([&](unsigned) {
    // Linux keeps a nice value for each thread, so every worker asks by its own thread id.
    if (::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) != process) ++lowered;
  });
  crew.Wait();
  EXPECT_EQ(lowered, 0);
}

}  // namespace
}  // namespace tarvik
