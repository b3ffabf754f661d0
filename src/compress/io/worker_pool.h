#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvik {

// The threads the machine runs at once, asked once: the system reads a file to tell. Only
// whoever sets a run's budget asks (qor's -j, the window's run); the rest take a pool.
inline unsigned CoreCount() {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

// A thread that a pool needed could not be started:
// "cannot start a thread: Resource temporarily unavailable".
class ThreadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure in words for a person: "out of memory" for a bad_alloc, the message otherwise.
std::string FailureReason(const std::exception& error);

// The one executor of a run and its budget: `threads` in all, the caller's among them, so
// that whatever a run does at once, pages, scans and chunks, never takes more. Its threads
// are started as work first asks for them and kept until the pool goes. Work is only ever
// handed to threads that are idle at that moment, never queued for one to come free, so
// work done inside work (a page's chunks while the site's pages run) cannot wait on itself:
// it goes on the caller's thread alone when the pool is busy. Safe to use from many threads;
// the pool must outlive every Crew taken from it.
class WorkerPool {
  struct Worker;

 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The budget, the caller's thread among it.
  unsigned threads() const { return threads_; }

  // Threads of the pool held for one task. A failure in any of them is carried back
  // to whoever waits for the crew, never left to end the process.
  class Crew {
   public:
    Crew() = default;
    Crew(Crew&& other) noexcept;
    Crew& operator=(Crew&& other) noexcept;
    // Waits for the work it started, telling nobody of a failure; lets go of threads that
    // were given none.
    ~Crew();

    unsigned size() const { return static_cast<unsigned>(members_.size()); }
    // Runs task(member) on each of its threads, member being 1 to size(); once only.
    void Start(std::function<void(unsigned member)> task);
    // Waits until every member has finished its task, then rethrows the first failure.
    void Wait();

   private:
    friend class WorkerPool;
    // Shared with the members while they run.
    struct State {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t running = 0;
      bool started = false;
      std::exception_ptr failure;
    };
    void Release() noexcept;
    WorkerPool* pool_ = nullptr;
    std::vector<Worker*> members_;
    std::unique_ptr<State> state_;
  };

  // Up to `most` threads that are idle now, starting new ones while fewer run than the
  // budget allows. Throws ThreadError, holding none, when a thread cannot be started.
  Crew Reserve(std::size_t most);

  // Calls work(member, i) for every i below `count`, on this thread (member 0) and on the
  // threads that Reserve gives; members are numbered below threads(). Rethrows the first
  // failure of work once every thread has stopped. Throws ThreadError before any work when
  // a thread cannot be started.
  void For(std::size_t count, const std::function<void(unsigned, std::size_t)>& work);

 private:
  void Serve(Worker& worker);

  const unsigned threads_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  bool stopping_ = false;
};

// `work` run beside the caller's on a thread of `pool` that is idle now, or by Get on the
// caller's thread when none is. Stays where it was made: its thread writes into it.
template <class T>
class Beside {
 public:
  // Throws ThreadError when the thread it would take cannot be started.
  Beside(WorkerPool& pool, std::function<T()> work) : work_(std::move(work)) {
    crew_ = pool.Reserve(1);
    if (crew_.size() == 1) crew_.Start([this](unsigned) { result_.emplace(work_()); });
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // The result, once; rethrows what the work threw.
  T Get() {
    if (crew_.size() == 0) return work_();
    crew_.Wait();
    return std::move(*result_);
  }

 private:
  std::function<T()> work_;
  std::optional<T> result_;
  WorkerPool::Crew crew_;  // last, so that its work has stopped before the rest goes
};

namespace seams {

// Makes every thread a pool starts fail to start, as when the system has none to give
// (EAGAIN), while `fail` holds.
void FailThreadStarts(bool fail);

// Calls `hook` on a pool's own thread before each task it runs there, and lets it throw
// into the task; nullptr for none.
void BeforeTaskOnWorker(void (*hook)());

}  // namespace seams

// The order in which to hand the files at `paths` to the threads: one from each folder in
// turn, so that threads taking them one after another work in different folders at once,
// rather than all queue on one folder's lock to make and rename names in it.
inline std::vector<std::size_t> SpreadOverFolders(const std::vector<std::string_view>& paths) {
  std::vector<std::vector<std::size_t>> folders;
  std::unordered_map<std::string_view, std::size_t> folder_of;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view folder = paths[i].substr(0, paths[i].rfind('/') + 1);
    const auto [it, added] = folder_of.try_emplace(folder, folders.size());
    if (added) folders.emplace_back();
    folders[it->second].push_back(i);
  }
  std::vector<std::size_t> order;
  order.reserve(paths.size());
  for (std::size_t round = 0; order.size() < paths.size(); ++round) {
    for (const std::vector<std::size_t>& files : folders) {
      if (round < files.size()) order.push_back(files[round]);
    }
  }
  return order;
}

}  // namespace tarvik
