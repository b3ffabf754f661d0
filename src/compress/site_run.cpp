#include "site_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>

#include "file_io.h"

namespace tarvik {

namespace {

// Pages per batch: enough that the flushes of a batch are shared by many pages, few enough
// that the open files of a batch stay well below the usual limit of 1024.
constexpr std::size_t kBatchPages = 256;

bool IsPageName(std::string_view name) {
  const auto ends_with = [&](std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
  };
  return ends_with(".htm") || ends_with(".html");
}

// Calls `work(worker, i)` for every i below `count` on up to `threads` threads.
template <typename Work>
void ParallelFor(std::size_t count, unsigned threads, Work&& work) {
  const unsigned workers =
      static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count));
  std::atomic<std::size_t> next{0};
  const auto loop = [&](unsigned worker) {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(worker, i);
  };
  std::vector<std::thread> pool;
  for (unsigned worker = 1; worker < workers; ++worker) pool.emplace_back(loop, worker);
  if (workers > 0) loop(0);
  for (std::thread& thread : pool) thread.join();
}

RunOutcome Failed(const std::exception& error) {
  RunOutcome outcome;
  outcome.status = RunStatus::kFailed;
  outcome.message = error.what();
  return outcome;
}

}  // namespace

std::vector<std::string> PagesUnder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {path};
  std::vector<std::string> pages;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(path, error), end;
  if (error) ThrowFileError("read the folder", "", path, error.value());
  for (; it != end; it.increment(error)) {
    if (error) ThrowFileError("read the folder", "", it->path().string(), error.value());
    if (it->is_regular_file(error) && !it->is_symlink(error) &&
        IsPageName(it->path().filename().string())) {
      pages.push_back(it->path().string());
    }
  }
  if (error) ThrowFileError("read the folder", "", path, error.value());
  std::sort(pages.begin(), pages.end());
  return pages;
}

void RunPages(const std::vector<PageJob>& jobs, BackupFolder& backups, unsigned threads,
              const std::function<void(std::size_t, const RunOutcome&)>& done,
              SiteProgress* progress) {
  threads = std::max(threads, 1u);
  std::vector<LineBuffer> memo1(threads);
  SilentWindow silent;
  for (std::size_t first = 0; first < jobs.size(); first += kBatchPages) {
    const std::size_t count = std::min(kBatchPages, jobs.size() - first);
    std::vector<PageRun> runs;
    runs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) runs.emplace_back(silent, &backups);
    std::vector<RunOutcome> outcomes(count);

    ParallelFor(count, threads, [&](unsigned worker, std::size_t i) {
      try {
        outcomes[i] = runs[i].Prepare(jobs[first + i].source, jobs[first + i].sink, memo1[worker]);
      } catch (const std::exception& error) {
        outcomes[i] = Failed(error);
      }
      if (progress != nullptr) {
        progress->bytes += outcomes[i].original_size;
        ++progress->pages;
      }
    });
    for (LineBuffer& buffer : memo1) buffer.Clear();

    const auto compressed = [&](std::size_t i) {
      return outcomes[i].status == RunStatus::kCompressed;
    };
    ParallelFor(count, threads, [&](unsigned, std::size_t i) {
      if (!compressed(i)) return;
      try {
        runs[i].Flush();
      } catch (const std::exception& error) {
        outcomes[i] = Failed(error);
      }
    });

    std::map<std::string, std::vector<std::size_t>> folders;
    for (std::size_t i = 0; i < count; ++i) {
      if (!compressed(i)) continue;
      try {
        if (std::string folder = runs[i].Commit(); !folder.empty()) folders[folder].push_back(i);
      } catch (const std::exception& error) {
        outcomes[i] = Failed(error);
      }
    }
    runs.clear();

    std::vector<const std::pair<const std::string, std::vector<std::size_t>>*> to_flush;
    for (const auto& folder : folders) to_flush.push_back(&folder);
    ParallelFor(to_flush.size(), threads, [&](unsigned, std::size_t f) {
      try {
        FlushFolder(to_flush[f]->first);
      } catch (const std::exception& error) {
        for (std::size_t i : to_flush[f]->second) outcomes[i] = Failed(error);
      }
    });

    for (std::size_t i = 0; i < count; ++i) done(first + i, outcomes[i]);
  }
}

}  // namespace tarvik
