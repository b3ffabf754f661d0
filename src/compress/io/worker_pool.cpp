/*
 * Runs work on a bounded set of threads that stay alive between jobs. Reserve moves workers from
 * the idle list into a Crew, starting new ones within the budget; Start hands each a job; Serve
 * runs it, puts the worker back on the idle list and then counts it off in the crew's State, which
 * wakes Wait. The pool's mutex guards the worker lists and the hand-over of jobs, the State's
 * mutex the countdown and the first failure, and Serve takes the two in turn, never nested.
 */
#include "worker_pool.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

namespace tarvik {

namespace {

std::atomic<bool> fail_thread_starts{false};
std::atomic<void (*)()> before_task_on_worker{nullptr};

}  // namespace

void seams::FailThreadStarts(bool fail) { fail_thread_starts = fail; }
void seams::BeforeTaskOnWorker(void (*hook)()) { before_task_on_worker = hook; }

std::string FailureReason(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "out of memory";
  return error.what();
}

struct WorkerPool::Worker {
  std::thread thread;
  std::condition_variable wake;
  std::function<void()> job;  // handed over under the pool's lock
  Crew::State* crew = nullptr;
};

WorkerPool::WorkerPool(unsigned threads) : threads_(std::max(threads, 1u)) {
  // Returning to the idle list cannot then fail for memory on a thread that has no one to
  // tell.
  idle_.reserve(threads_);
  workers_.reserve(threads_);
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (const std::unique_ptr<Worker>& worker : workers_) worker->wake.notify_all();
  for (const std::unique_ptr<Worker>& worker : workers_) worker->thread.join();
}

WorkerPool::Crew WorkerPool::Reserve(std::size_t most) {
  Crew crew;
  // The caller's own thread uses up one of the budget: a pool of 4 lends at most 3, a pool of 1
  // none.
  most = std::min<std::size_t>(most, threads_ - 1);
  if (most == 0) return crew;
  crew.pool_ = this;
  crew.state_ = std::make_unique<Crew::State>();
  crew.members_.reserve(most);
  const std::lock_guard lock(mutex_);
  while (crew.members_.size() < most && !idle_.empty()) {
    crew.members_.push_back(idle_.back());
    idle_.pop_back();
  }
  try {
    while (crew.members_.size() < most && workers_.size() + 1 < threads_) {
      if (fail_thread_starts) throw std::system_error(EAGAIN, std::generic_category());
      Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
      try {
        worker.thread = std::thread([this, &worker] { Serve(worker); });
      } catch (...) {
        // An entry without a running thread must not stay, as the destructor joins every worker in
        // the list.
        workers_.pop_back();
        throw;
      }
      crew.members_.push_back(&worker);
    }
  } catch (...) {
    for (Worker* member : crew.members_) idle_.push_back(member);
    crew.members_.clear();
    try {
      throw;
    } catch (const std::system_error& error) {
      throw ThreadError("cannot start a thread: " + error.code().message());
    }
  }
  return crew;
}

void WorkerPool::For(std::size_t count, const std::function<void(unsigned, std::size_t)>& work) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  // A failure hands out no more work: the loop ends as soon as the others finish theirs.
  const auto drain = [&](unsigned member) {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(member, i);
    } catch (...) {
      // Later calls to fetch_add then return count or more, which ends the loop in the other
      // members too.
      next = count;
      throw;
    }
  };
  Crew crew = Reserve(count - 1);
  crew.Start(drain);
  std::exception_ptr failure;
  try {
    drain(0);
  } catch (...) {
    // Held until the crew has stopped, because its members still use next, count and work by
    // reference from this frame.
    failure = std::current_exception();
  }
  if (!failure) return crew.Wait();
  try {
    crew.Wait();
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

void WorkerPool::Serve(Worker& worker) {
  for (;;) {
    std::function<void()> job;
    Crew::State* crew;
    {
      std::unique_lock lock(mutex_);
      worker.wake.wait(lock, [&] { return stopping_ || worker.job; });
      // A job already handed over is still run when the pool is stopping; the thread ends only
      // once it has none.
      if (!worker.job) return;
      job = std::move(worker.job);
      worker.job = nullptr;
      crew = worker.crew;
    }
    std::exception_ptr failure;
    try {
      if (void (*const hook)() = before_task_on_worker.load()) hook();
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // Drops what the job captured before the waiter can be released.
    job = nullptr;
    {
      // Idle again before the crew hears of it, so that whoever waited for the crew finds
      // the thread free.
      const std::lock_guard lock(mutex_);
      idle_.push_back(&worker);
    }
    const std::lock_guard lock(crew->mutex);
    if (failure && !crew->failure) crew->failure = failure;
    // Notified under the lock: once that is let go, the waiter may free the State, so nothing may
    // touch crew afterwards.
    if (--crew->running == 0) crew->done.notify_all();
  }
}

WorkerPool::Crew::Crew(Crew&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      members_(std::move(other.members_)),
      state_(std::move(other.state_)) {
  other.members_.clear();
}

WorkerPool::Crew& WorkerPool::Crew::operator=(Crew&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    members_ = std::move(other.members_);
    other.members_.clear();
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerPool::Crew::~Crew() { Release(); }

void WorkerPool::Crew::Release() noexcept {
  if (members_.empty()) return;
  if (state_->started) {
    try {
      Wait();
    } catch (...) {
    }
    return;
  }
  const std::lock_guard lock(pool_->mutex_);
  for (Worker* member : members_) pool_->idle_.push_back(member);
  members_.clear();
}

void WorkerPool::Crew::Start(std::function<void(unsigned member)> task) {
  if (members_.empty() || state_->started) return;
  // What can run out of memory comes before started is set, so a throw here leaves the members to
  // be returned to the idle list by Release.
  const auto shared = std::make_shared<const std::function<void(unsigned)>>(std::move(task));
  std::vector<std::function<void()>> jobs;
  jobs.reserve(members_.size());
  for (std::size_t k = 0; k < members_.size(); ++k) {
    jobs.emplace_back([shared, member = static_cast<unsigned>(k + 1)] { (*shared)(member); });
  }
  // Set before any job is handed over, or a quick member would count down from the wrong number.
  state_->running = members_.size();
  state_->started = true;
  const std::lock_guard lock(pool_->mutex_);
  for (std::size_t k = 0; k < members_.size(); ++k) {
    members_[k]->crew = state_.get();
    members_[k]->job = std::move(jobs[k]);
    members_[k]->wake.notify_all();
  }
}

void WorkerPool::Crew::Wait() {
  if (members_.empty() || !state_->started) return;
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->running == 0; });
  state_->started = false;
  // Serve has already made these threads idle; left here, they would be listed twice by Release.
  members_.clear();
  if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

}  // namespace tarvik
