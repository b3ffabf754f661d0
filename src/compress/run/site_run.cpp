#include "site_run.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>

#include "file_io.h"
#include "mirror.h"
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

RunOutcome UpToDate() {
  RunOutcome outcome;
  outcome.status = RunStatus::kUpToDate;
  return outcome;
}

// Whether a page's result in a mirrored tree is current, so that the page need not be read.
bool IsCurrentPage(const PageJob& job) {
  const auto* page = std::get_if<FilePage>(&job.source);
  const auto* output = std::get_if<MirroredOutput>(&job.sink);
  if (page == nullptr || output == nullptr) return false;
  // The page as it will be read, through a link given as a page.
  struct stat st;
  return ::stat(page->path.c_str(), &st) == 0 &&
         IsCurrentOutput(MirrorKind::kPage, page->path, st, output->path);
}

}  // namespace

bool WalkFilter::Skips(std::string_view relative) const {
  const std::size_t slash = relative.rfind('/');
  const std::string name(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (!hidden && name.starts_with('.')) return true;
  const std::string path(relative);
  for (const std::string& pattern : excludes) {
    if (::fnmatch(pattern.c_str(), path.c_str(), 0) == 0 ||
        ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      return true;
    }
  }
  return false;
}

SiteWalker::SiteWalker(const std::string& folder, WalkFilter filter, Walk walk)
    : root_size_(folder.size()), filter_(std::move(filter)), walk_(walk) {
  Enter(folder);
}

void SiteWalker::Enter(const std::string& folder) {
  Level level{folder, {}, 0};
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) ThrowFileError("read the folder", "", folder, errno);
  // The path below the walked folder of what this folder holds, so that a pattern sees the
  // same path wherever the folder was given from.
  std::string relative = folder.size() > root_size_ ? folder.substr(root_size_ + 1) + "/" : "";
  const std::size_t prefix = relative.size();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      const std::string path = folder + "/" + std::string(name);
      type = ::lstat(path.c_str(), &st) != 0 ? DT_UNKNOWN
             : S_ISDIR(st.st_mode)           ? DT_DIR
             : S_ISREG(st.st_mode)           ? DT_REG
             : S_ISLNK(st.st_mode)           ? DT_LNK
                                             : DT_FIFO;
    }
    Item item{std::string(name), type == DT_DIR, EntryKind::kOther};
    if (type == DT_REG) item.kind = IsPageName(name) ? EntryKind::kPage : EntryKind::kFile;
    if (type == DT_LNK) item.kind = EntryKind::kLink;
    // An entry gone since it was listed is nothing to tell of.
    if (type == DT_UNKNOWN) continue;
    if (!item.folder && walk_ == Walk::kPages && item.kind != EntryKind::kPage) continue;
    relative.resize(prefix);
    relative += name;
    if (filter_.Skips(relative)) continue;
    level.entries.push_back(std::move(item));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) ThrowFileError("read the folder", "", folder, error);
  // A folder sorts as its name and a slash, so that walking the folders in this order gives
  // the entries sorted by their whole paths.
  std::sort(level.entries.begin(), level.entries.end(), [](const Item& a, const Item& b) {
    const std::string_view x = a.name, y = b.name;
    const std::size_t common = std::min(x.size(), y.size());
    if (const int order = x.substr(0, common).compare(y.substr(0, common)); order != 0) {
      return order < 0;
    }
    const auto after = [&](const Item& e, std::string_view s) -> int {
      return s.size() > common ? static_cast<unsigned char>(s[common]) : e.folder ? '/' : -1;
    };
    return after(a, x) < after(b, y);
  });
  levels_.push_back(std::move(level));
}

std::optional<SiteEntry> SiteWalker::Next() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) {
      levels_.pop_back();
      continue;
    }
    const Item& item = level.entries[level.next++];
    std::string path = level.folder + "/" + item.name;
    if (!item.folder) return SiteEntry{std::move(path), item.kind};
    Enter(path);
  }
  return std::nullopt;
}

MirrorClash ClashOfMirror(std::string_view tree, const MirrorSource& source) {
  if (!source.folder) {
    return source.output == source.path ? MirrorClash::kOutputIsSource : MirrorClash::kNone;
  }
  if (tree == source.path) return MirrorClash::kTreeIsSource;
  if (LiesWithin(tree, source.path)) return MirrorClash::kTreeInSource;
  if (LiesWithin(source.path, tree)) return MirrorClash::kSourceInTree;
  return MirrorClash::kNone;
}

void RunPages(const std::function<std::optional<SiteJob>()>& next, BackupFolder& backups,
              unsigned threads, const SiteDone& done, SiteProgress* progress, std::stop_token stop,
              StylesheetFiles* sheets) {
  const std::size_t batch = PagesPerBatch();
  std::vector<SiteJob> jobs;
  // The run's one budget: pages at once, and the parts of a page worked on while threads of
  // it are idle, all share these threads.
  WorkerPool pool(threads);
  // The pages of a site mostly link the same few sheets: each is read once for all of them.
  StylesheetFiles run_sheets;
  if (sheets == nullptr) sheets = &run_sheets;
  std::vector<LineBuffer> memo1(pool.threads());
  PathCache paths;
  for (;;) {
    jobs.clear();
    while (jobs.size() < batch && !stop.stop_requested()) {
      std::optional<SiteJob> job = next();
      if (!job) break;
      jobs.push_back(std::move(*job));
    }
    if (jobs.empty()) return;
    const std::size_t count = jobs.size();
    std::vector<PageRun> runs;
    runs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) runs.emplace_back(&backups, pool, &paths, sheets);
    std::vector<MirrorCopy> copies(count);
    const auto page_of = [&](std::size_t i) { return std::get_if<PageJob>(&jobs[i]); };
    std::vector<RunOutcome> outcomes(count);
    std::vector<char> copied_as_is(count, false);  // pages put in a mirrored tree uncompressed
    // A job still on its way to its output.
    const auto compressed = [&](std::size_t i) {
      return outcomes[i].status == RunStatus::kCompressed ||
             outcomes[i].status == RunStatus::kCopied || copied_as_is[i];
    };
    // A page that fails before it is replaced takes its backup back; a copy is dropped.
    const auto fail = [&](std::size_t i, const std::exception& error) {
      outcomes[i] = Failed(error);
      copies[i].Drop();
      try {
        runs[i].Abandon();
      } catch (const std::exception& also) {
        outcomes[i].message += std::string("; ") + also.what();
      }
    };
    // A flush that fails leaves every job of the batch still on its way without its promise.
    const auto fail_all = [&](const std::exception& error) {
      for (std::size_t i = 0; i < count; ++i) {
        if (compressed(i)) fail(i, error);
      }
    };
    std::vector<std::string_view> paths;
    for (std::size_t i = 0; i < count; ++i) {
      const PageJob* job = page_of(i);
      const auto* file = job != nullptr ? std::get_if<FilePage>(&job->source) : nullptr;
      paths.push_back(job == nullptr    ? std::string_view(std::get<CopyJob>(jobs[i]).source)
                      : file != nullptr ? std::string_view(file->path)
                                        : "");
    }
    const std::vector<std::size_t> order = SpreadOverFolders(paths);
    // A job that a thread which could not be started leaves undone, told as that job's.
    const auto not_started = [&](std::size_t i, const ThreadError& error) {
      const std::string path(paths[i].empty() ? "standard input" : paths[i]);
      fail(i, FileError('"' + path + "\": " + error.what(), path, error.what()));
    };
    // Runs `step` on every job still on its way, turning its failure into its outcome.
    const auto each = [&](const std::function<void(unsigned, std::size_t)>& step) {
      try {
        pool.For(count, [&](unsigned worker, std::size_t k) {
          const std::size_t i = order[k];
          if (!compressed(i)) return;
          try {
            step(worker, i);
          } catch (const std::exception& error) {
            fail(i, error);
          }
        });
      } catch (const ThreadError& error) {
        // Before any step was taken: every job still on its way ends.
        for (std::size_t i = 0; i < count; ++i) {
          if (compressed(i)) not_started(i, error);
        }
      }
    };
    try {
      pool.For(count, [&](unsigned worker, std::size_t k) {
        const std::size_t i = order[k];
        if (progress != nullptr && progress->starting) progress->starting();
        if (stop.stop_requested()) {
          outcomes[i].status = RunStatus::kCancelled;
          return;
        }
        try {
          if (const PageJob* job = page_of(i)) {
            outcomes[i] = IsCurrentPage(*job)
                              ? UpToDate()
                              : runs[i].Prepare(job->source, job->sink, memo1[worker], job->rules);
            const auto* file = std::get_if<FilePage>(&job->source);
            const auto* mirrored = std::get_if<MirroredOutput>(&job->sink);
            if (file != nullptr && mirrored != nullptr && mirrored->copy_refused &&
                (outcomes[i].status == RunStatus::kRefused ||
                 outcomes[i].status == RunStatus::kEmpty) &&
                copies[i].Prepare(file->path, mirrored->tree, mirrored->path)) {
              copied_as_is[i] = true;
              outcomes[i].output_path = mirrored->path;
            }
          } else {
            const CopyJob& copy = std::get<CopyJob>(jobs[i]);
            if (!copies[i].Prepare(copy.source, copy.output.tree, copy.output.path)) {
              outcomes[i] = UpToDate();
            } else {
              outcomes[i].status = RunStatus::kCopied;
              outcomes[i].original_size = outcomes[i].compressed_size = copies[i].size();
              outcomes[i].output_path = copy.output.path;
            }
          }
        } catch (const std::exception& error) {
          fail(i, error);
        }
        if (progress != nullptr) {
          progress->bytes += outcomes[i].original_size;
          ++progress->pages;
        }
      });
    } catch (const ThreadError& error) {
      for (std::size_t i = 0; i < count; ++i) not_started(i, error);
    }
    for (LineBuffer& buffer : memo1) buffer.Clear();

    // Backups, results and copies on disk, then put in place, then their new names on disk.
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count; ++i) {
      if (compressed(i)) {
        std::string folder = page_of(i) != nullptr ? runs[i].OutputFolder() : "";
        folders.push_back(folder.empty() ? copies[i].OutputFolder() : std::move(folder));
      }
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
      try {
        const SyncedFileSystems synced =
            backed_up ? backups.Sync(folders) : SyncFileSystems(folders);
        each([&](unsigned, std::size_t i) { runs[i].Synced(synced); });
      } catch (const std::exception& error) {
        fail_all(error);
      }
    } else {
      each([&](unsigned, std::size_t i) {
        runs[i].Flush();
        copies[i].Flush();
      });
    }
    each([&](unsigned, std::size_t i) {
      runs[i].Commit();
      copies[i].Commit();
    });
    runs.clear();
    copies.clear();
    try {
      FlushNewNames(folders, count);
    } catch (const std::exception& error) {
      // The outputs are in place already, and their backups on disk; only their new names
      // may not be, so a power cut could still undo them. That is what is told, with the
      // outcome otherwise as it was.
      for (std::size_t i = 0; i < count; ++i) {
        if (!compressed(i)) continue;
        outcomes[i].status = RunStatus::kFailed;
        outcomes[i].message =
            outcomes[i].output_path +
            ": written, but a power cut may still undo it: " + FileAndReason(error);
      }
    }

    for (std::size_t i = 0; i < count; ++i) {
      if (progress != nullptr) ++progress->placed;
      done(jobs[i], outcomes[i]);
    }
  }
}

}  // namespace tarvik
