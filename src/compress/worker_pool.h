#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarvik {

// The threads the machine runs at once, asked once: the system reads a file to tell.
inline unsigned CoreCount() {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

// Threads kept for a whole run, so that its batches do not start their own: `threads` in
// all, the calling thread among them.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned worker = 1; worker < threads; ++worker) {
      pool_.emplace_back([this, worker] { Serve(worker); });
    }
  }
  ~WorkerPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : pool_) thread.join();
  }

  // Calls work(worker, i) for every i below `count` on all threads, this one among them.
  void For(std::size_t count, const std::function<void(unsigned, std::size_t)>& work) {
    {
      const std::lock_guard lock(mutex_);
      work_ = &work;
      count_ = count;
      next_ = 0;
      busy_ = pool_.size();
      ++round_;
    }
    wake_.notify_all();
    Drain(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    work_ = nullptr;
  }

 private:
  void Drain(unsigned worker) {
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) (*work_)(worker, i);
  }
  void Serve(unsigned worker) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      Drain(worker);
      const std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::vector<std::thread> pool_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(unsigned, std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
};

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
