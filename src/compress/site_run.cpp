/*
 * Lists the pages below a folder, tells whether a mirrored tree would collide with a source, and
 * takes pages through compression in batches. The walker keeps a stack of folder listings and goes
 * down into a folder when its turn comes. RunPages pulls jobs from a callback, prepares them on a
 * worker pool, flushes the results, replaces the pages and then reports. After Prepare, a page
 * goes on only while its status is kCompressed. Workers write outcomes without a lock, since each
 * index goes to one worker per step.
 */
#include "site_run.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "file_io.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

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

RunOutcome Failed(const std::exception& error) {
  RunOutcome outcome;
  outcome.status = RunStatus::kFailed;
  outcome.message = FileAndReason(error);
  return outcome;
}

}  // namespace

PageWalker::PageWalker(const std::string& folder) { Enter(folder); }

void PageWalker::Enter(const std::string& folder) {
  Level level{folder, {}, 0};
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) ThrowFileError("read the folder", "", folder, errno);
  // readdir returns null both at the end and on an error; errno, cleared here and read after the
  // loop, tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in the type. lstat then tells it and, unlike stat, does not
    // take a link to a folder for a folder.
    if (type == DT_UNKNOWN) {
      struct stat st;
      const std::string path = folder + "/" + std::string(name);
      type = ::lstat(path.c_str(), &st) != 0 ? DT_UNKNOWN
             : S_ISDIR(st.st_mode)           ? DT_DIR
             : S_ISREG(st.st_mode)           ? DT_REG
                                             : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      level.entries.emplace_back(std::string(name), true);
    } else if (type == DT_REG && IsPageName(name)) {
      level.entries.emplace_back(std::string(name), false);
    }
  }
  // closedir may change errno, so it is saved first, and the folder is closed before anything is
  // thrown.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) ThrowFileError("read the folder", "", folder, error);
  // A folder sorts as its name and a slash, so that walking the folders in this order gives
  // the pages sorted by their whole paths.
  std::sort(level.entries.begin(), level.entries.end(), [](const auto& a, const auto& b) {
    const std::string_view x = a.first, y = b.first;
    const std::size_t common = std::min(x.size(), y.size());
    if (const int order = x.substr(0, common).compare(y.substr(0, common)); order != 0) {
      return order < 0;
    }
    // For the folder "a" and the page "a.html" this compares '/' (47) with '.' (46), so the page
    // comes first; "a0.html" ('0' is 48) comes after the folder. A page name that ends here gives
    // -1 and sorts before longer ones.
    const auto after = [&](const auto& e, std::string_view s) -> int {
      return s.size() > common ? static_cast<unsigned char>(s[common]) : e.second ? '/' : -1;
    };
    return after(a, x) < after(b, y);
  });
  levels_.push_back(std::move(level));
}

std::optional<std::string> PageWalker::Next() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) {
      levels_.pop_back();
      continue;
    }
    // The place moves on before the folder is entered, so the walk resumes behind it. Enter may
    // move the levels in memory, after which level and name no longer hold.
    const auto& [name, is_folder] = level.entries[level.next++];
    std::string path = level.folder + "/" + name;
    if (!is_folder) return path;
    Enter(path);
  }
  return std::nullopt;
}

// A page can clash only with its own output, so the tree matters for folders alone. Paths are
// compared as text: one folder under two spellings would pass as two.
MirrorClash ClashOfMirror(std::string_view tree, const MirrorSource& source) {
  if (!source.folder) {
    return source.output == source.path ? MirrorClash::kOutputIsSource : MirrorClash::kNone;
  }
  if (tree == source.path) return MirrorClash::kTreeIsSource;
  if (LiesWithin(tree, source.path)) return MirrorClash::kTreeInSource;
  if (LiesWithin(source.path, tree)) return MirrorClash::kSourceInTree;
  return MirrorClash::kNone;
}

// A batch cut short because next gave nothing is still run, and next is then asked once more, so
// it must keep giving nothing after its end, as PageWalker::Next does.
void RunPages(const std::function<std::optional<PageJob>()>& next, BackupFolder& backups,
              unsigned threads, const std::function<void(const PageJob&, const RunOutcome&)>& done,
              SiteProgress* progress) {
  const std::size_t batch = PagesPerBatch();
  std::vector<PageJob> jobs;
  std::optional<WorkerPool> pool;
  std::vector<LineBuffer> memo1;
  SilentWindow silent;
  PathCache paths;
  for (;;) {
    jobs.clear();
    while (jobs.size() < batch) {
      std::optional<PageJob> job = next();
      if (!job) break;
      jobs.push_back(std::move(*job));
    }
    if (jobs.empty()) return;
    // The pool is sized once: with 8 threads allowed and 3 pages in the first batch, it keeps 3.
    if (!pool) {
      // No more threads than the first batch has pages: one page needs none of its own, and
      // a large one gets them when it is cut into chunks.
      threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, jobs.size()));
      pool.emplace(threads);
      memo1 = std::vector<LineBuffer>(threads);
    }
    const std::size_t count = jobs.size();
    std::vector<PageRun> runs;
    runs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) runs.emplace_back(silent, &backups, &paths);
    std::vector<RunOutcome> outcomes(count);
    const auto compressed = [&](std::size_t i) {
      return outcomes[i].status == RunStatus::kCompressed;
    };
    // A page that fails before it is replaced takes its backup back.
    const auto fail = [&](std::size_t i, const std::exception& error) {
      // With the status kFailed, later steps pass the page by. A failure of Abandon is added to
      // the message, so the first reason is kept.
      outcomes[i] = Failed(error);
      try {
        runs[i].Abandon();
      } catch (const std::exception& also) {
        outcomes[i].message += std::string("; ") + also.what();
      }
    };
    // A flush that fails leaves every page of the batch still on its way without its promise.
    const auto fail_all = [&](const std::exception& error) {
      for (std::size_t i = 0; i < count; ++i) {
        if (compressed(i)) fail(i, error);
      }
    };
    // Runs `step` on every page still on its way, turning its failure into its outcome.
    std::vector<std::string_view> paths;
    // These views point into jobs, which must stay unchanged while they are used. Sources that are
    // not files get an empty path and count as one folder.
    for (const PageJob& job : jobs) {
      const auto* file = std::get_if<FilePage>(&job.source);
      paths.push_back(file != nullptr ? std::string_view(file->path) : "");
    }
    const std::vector<std::size_t> order = SpreadOverFolders(paths);
    const auto each = [&](const std::function<void(unsigned, std::size_t)>& step) {
      pool->For(count, [&](unsigned worker, std::size_t k) {
        const std::size_t i = order[k];
        if (!compressed(i)) return;
        // Caught on the worker itself, since an exception that leaves a pool thread's function
        // ends the program.
        try {
          step(worker, i);
        } catch (const std::exception& error) {
          fail(i, error);
        }
      });
    };

    pool->For(count, [&](unsigned worker, std::size_t k) {
      const std::size_t i = order[k];
      try {
        outcomes[i] = runs[i].Prepare(jobs[i].source, jobs[i].sink, memo1[worker], jobs[i].rules);
      } catch (const std::exception& error) {
        outcomes[i] = Failed(error);
      }
      // Failed pages count too, and the count runs ahead of the replacing, which starts once the
      // whole batch is prepared.
      if (progress != nullptr) {
        progress->bytes += outcomes[i].original_size;
        ++progress->pages;
      }
    });
    for (LineBuffer& buffer : memo1) buffer.Clear();

    // Backups and results on disk, then the pages replaced, then their new names on disk.
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count; ++i) {
      if (compressed(i)) folders.push_back(runs[i].OutputFolder());
    }
    std::erase(folders, std::string());
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    const bool sync = count >= kSyncFrom;
    if (sync) {
      bool backed_up = false;
      for (std::size_t i = 0; i < count; ++i) {
        backed_up = backed_up || (compressed(i) && (!outcomes[i].backup_path.empty() ||
                                                    !outcomes[i].replaced_backup_path.empty()));
      }
      // If the shared flush throws, fail_all takes every remaining page out, so none of them
      // reaches Commit.
      try {
        const SyncedFileSystems synced =
            backed_up ? backups.Sync(folders) : SyncFileSystems(folders);
        each([&](unsigned, std::size_t i) { runs[i].Synced(synced); });
      } catch (const std::exception& error) {
        fail_all(error);
      }
    } else {
      each([&](unsigned, std::size_t i) { runs[i].Flush(); });
    }
    each([&](unsigned, std::size_t i) { runs[i].Commit(); });
    // From here on only the outcomes are used; fail must not be called any more, as it would reach
    // into the emptied runs.
    runs.clear();
    try {
      FlushNewNames(folders, count);
    } catch (const std::exception& error) {
      // The pages are replaced already; only their new names may not be on disk.
      for (std::size_t i = 0; i < count; ++i) {
        if (compressed(i)) outcomes[i] = Failed(error);
      }
    }

    for (std::size_t i = 0; i < count; ++i) done(jobs[i], outcomes[i]);
  }
}

}  // namespace tarvik
