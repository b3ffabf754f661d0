#include "restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "file_io.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Where a restore would write through a link: the page itself or a folder on its way.
std::string LinkOnTheWay(const std::string& page, PathCache& paths) {
  struct stat st;
  if (::lstat(page.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return "It is a link now, and a restore writes through none";
  }
  const std::string folder = FolderOf(page);
  const std::optional<std::string> real = paths.RealFolder(folder);
  if (!real) return "";  // the replacement names what is missing
  if (*real != folder)
    return "A folder on its path is a link now, and a restore writes through none";
  return "";
}

// Makes the folder of a page that is gone with it, unless a folder on its way is a link;
// whether the folder is there now. Throws FileError.
bool MakeMissingFolder(const std::string& folder) {
  std::vector<std::string> missing;
  struct stat st;
  for (std::string at = folder; ::lstat(at.c_str(), &st) != 0 && errno == ENOENT;
       at = FolderOf(at)) {
    missing.push_back(at);
  }
  if (missing.empty()) return true;
  if (RealPath(folder) != folder) return false;
  MakeFolders(folder, "the folder");
  // The new names, the page's own folder aside, which the restore flushes.
  for (const std::string& made : missing) FlushFolder(FolderOf(made));
  return true;
}

struct Staged {
  OutputTarget target;
  FileStamp stamp;  // of the page as it was read
  std::optional<NewBackup> kept;
  std::optional<DurableBackup> durable;
  std::optional<Replacement> replacement;
};

}  // namespace

BackupIndex::BackupIndex(const BackupFolder& folder, std::vector<std::string>& warnings) {
  const std::size_t before = warnings.size();
  *this = BackupIndex(folder.Records(warnings));
  damaged_ = warnings.size() - before;
}

BackupIndex::BackupIndex(std::vector<BackupRecord> records) : records_(std::move(records)) {
  std::unordered_map<std::string, std::uint64_t> made;  // backups so far of each base name
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // Older lines kept paths as they were typed; the same page is found by any spelling.
    records_[i].page = TidyPath(records_[i].page);
    by_page_[records_[i].page].push_back(i);
    numbers_.push_back(++made[BackupBaseName(records_[i].page)]);
  }
}

std::vector<const BackupRecord*> BackupIndex::Of(const std::string& page) const {
  std::vector<const BackupRecord*> of;
  if (const auto it = by_page_.find(page); it != by_page_.end()) {
    for (std::size_t i : it->second) of.push_back(&records_[i]);
  }
  return of;
}

const BackupRecord* Original(const std::vector<const BackupRecord*>& records) {
  const BackupRecord* replaced = nullptr;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((*it)->reason == BackupReason::kCompress) return *it;
    if ((*it)->reason == BackupReason::kReplace && replaced == nullptr) replaced = *it;
  }
  return replaced;
}

std::vector<LocatedBackup> LocateBackups(const BackupFolder& folder, const BackupIndex& index,
                                         const std::vector<const BackupRecord*>& records,
                                         unsigned threads) {
  std::vector<LocatedBackup> located(records.size());
  if (records.empty()) return located;
  WorkerPool pool(static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, records.size())));
  std::mutex mutex;
  std::optional<FileError> failed;
  pool.For(records.size(), [&](unsigned, std::size_t i) {
    try {
      // Each backup is read and hashed; its bytes are dropped at once.
      if (std::optional<BackupFolder::Found> found =
              folder.Find(*records[i], index.NumberOf(records[i]))) {
        located[i] = {std::move(found->path), found->device, found->inode};
      }
    } catch (const FileError& error) {
      const std::lock_guard lock(mutex);
      if (!failed) failed = error;
    }
  });
  if (failed) throw *failed;
  return located;
}

std::vector<std::string> BackupIndex::PagesBelow(const std::string& folder) const {
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  std::vector<std::string> pages;
  for (const auto& [page, records] : by_page_) {
    if (page.starts_with(prefix)) pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

void RestorePages(BackupFolder& folder, const BackupIndex& index,
                  const std::vector<PageToRestore>& pages, unsigned threads,
                  const std::function<void(const RestoreOutcome&)>& done,
                  const RestoreOptions& options) {
  if (pages.empty()) return;
  const std::string in_folder = " in " + Quoted(folder.path());
  WorkerPool pool(static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, pages.size())));
  PathCache path_cache;
  const std::size_t batch = PagesPerBatch();
  for (std::size_t first = 0; first < pages.size(); first += batch) {
    const std::size_t count = std::min(batch, pages.size() - first);
    std::vector<RestoreOutcome> outcomes(count);
    std::vector<std::optional<Staged>> staged(count);
    const auto fail = [&](std::size_t i, const std::string& reason) {
      outcomes[i].status = RestoreStatus::kFailed;
      outcomes[i].message = "Cannot restore " + Quoted(outcomes[i].page) + ": " + reason;
    };

    // A page that fails before it is replaced takes back the backup of what it holds.
    const auto withdraw = [&](std::size_t i, const std::exception& error) {
      outcomes[i].status = RestoreStatus::kFailed;
      outcomes[i].message = error.what();
      if (!staged[i]) return;
      try {
        if (staged[i]->kept) staged[i]->kept->Withdraw();
        if (staged[i]->durable) staged[i]->durable->Withdraw();
      } catch (const std::exception& also) {
        outcomes[i].message += std::string("; ") + also.what();
      }
      staged[i].reset();
    };
    std::vector<std::string_view> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back(pages[first + i].page);
    const std::vector<std::size_t> order = SpreadOverFolders(paths);
    pool.For(count, [&](unsigned, std::size_t k) {
      const std::size_t i = order[k];
      const std::string& page = pages[first + i].page;
      outcomes[i].page = page;
      try {
        const std::vector<const BackupRecord*> records = index.Of(page);
        if (records.empty()) {
          std::string reason = "No backup of it" + in_folder;
          if (index.damaged() > 0) {
            reason += " (" + std::to_string(index.damaged()) + " damaged line" +
                      (index.damaged() == 1 ? " of its index was" : "s of its index were") +
                      " skipped)";
          }
          fail(i, reason);
          return;
        }
        const BackupRecord* chosen =
            pages[first + i].backup != nullptr ? pages[first + i].backup : Original(records);
        if (chosen == nullptr) {
          fail(i, "None of its backups" + in_folder +
                      " holds it as it was before it was compressed or replaced");
          return;
        }
        const BackupRecord& newest = *chosen;
        outcomes[i].record = newest;
        if (!MakeMissingFolder(FolderOf(page))) {
          fail(i, "A folder on its path is a link now, and a restore writes through none");
          return;
        }
        if (const std::string link = LinkOnTheWay(page, path_cache); !link.empty()) {
          fail(i, link);
          return;
        }
        // What the page holds now, read once and never through a link.
        std::optional<std::string> current;
        FileStamp stamp;
        if (const int fd = ::open(page.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            fd >= 0) {
          struct stat st;
          const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
          try {
            if (regular) current = ReadAll(fd, page);
          } catch (...) {
            ::close(fd);
            throw;
          }
          ::close(fd);
          if (!regular) {
            fail(i, "Not a regular file");
            return;
          }
          stamp = StampOf(st);
        } else if (errno != ENOENT) {
          fail(i, std::strerror(errno));
          return;
        }

        std::optional<BackupFolder::Found> found = folder.Find(newest, index.NumberOf(&newest));
        if (!found) {
          if (current && current->size() == newest.size && Sha256Hex(*current) == newest.sha256) {
            outcomes[i].status = RestoreStatus::kUnchanged;
            return;
          }
          std::string reason =
              "Its backup " + newest.file + " is gone from " + Quoted(folder.path());
          const auto at = std::find(records.rbegin(), records.rend(), chosen);
          for (auto older = at == records.rend() ? at : at + 1; older != records.rend(); ++older) {
            if (std::optional<BackupFolder::Found> there =
                    folder.Find(**older, index.NumberOf(*older))) {
              reason += "; an older one, of " + (*older)->time + ", is there as " + there->path;
              break;
            }
          }
          fail(i, reason);
          return;
        }
        if (options.after_found) options.after_found(found->path);
        outcomes[i].backup = found->path;
        if (current && *current == found->bytes) {
          outcomes[i].status = RestoreStatus::kUnchanged;
          return;
        }

        Staged& stage = staged[i].emplace();
        stage.stamp = stamp;
        stage.target.path = page;
        stage.target.exists = current.has_value();
        stage.target.device = stamp.device;
        stage.target.inode = stamp.inode;
        // The page is replaced by a rename, so its own file can stand as the backup of it.
        if (current) stage.kept.emplace(folder.Keep(page, *current, BackupReason::kRestore, true));
        stage.replacement.emplace(stage.target,
                                  std::initializer_list<std::string_view>{found->bytes}, "", page);
        // The backup's hash is worked out from `current`, which goes at the end of this step.
        if (stage.kept) stage.kept->Record();
        // Sent now, so that a sync of the batch finds the bytes written: they would otherwise
        // go out only as the page is replaced, with no flush before the rename.
        stage.replacement->StartWriteback();
        outcomes[i].status = RestoreStatus::kRestored;
      } catch (const std::exception& error) {
        withdraw(i, error);
      }
    });

    // The backups of what is replaced and the restored bytes on disk, then the pages
    // replaced, then their names on disk.
    std::vector<std::string> folders;
    std::size_t staged_count = 0;
    for (const std::optional<Staged>& stage : staged) {
      if (!stage) continue;
      ++staged_count;
      folders.push_back(stage->replacement->folder());
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    const bool sync = staged_count >= kSyncFrom;
    try {
      if (sync) {
        const SyncedFileSystems synced = folder.Sync(folders);
        for (std::optional<Staged>& stage : staged) {
          if (stage && stage->kept) stage->durable.emplace(std::move(*stage->kept).Synced(synced));
          if (stage) stage->kept.reset();
        }
      }
    } catch (const std::exception& error) {
      for (std::size_t i = 0; i < count; ++i) {
        if (staged[i]) withdraw(i, error);
      }
    }
    pool.For(count, [&](unsigned, std::size_t k) {
      const std::size_t i = order[k];
      if (!staged[i]) return;
      Staged& stage = *staged[i];
      try {
        if (!sync) {
          stage.replacement->Flush();
          if (stage.kept) stage.durable.emplace(std::move(*stage.kept).Flush());
          stage.kept.reset();
        }
        // A page changed since it was read would lose that change, and its backup would not
        // hold it either.
        struct stat st;
        const bool there = ::lstat(stage.target.path.c_str(), &st) == 0;
        if (there != stage.target.exists || (there && !(StampOf(st) == stage.stamp))) {
          ThrowFileError("restore", "", stage.target.path,
                         std::string_view("It was changed while it was restored, and is left "
                                          "as it is"));
        }
        stage.replacement->Commit();
      } catch (const std::exception& error) {
        withdraw(i, error);
      }
    });
    try {
      FlushNewNames(folders, staged_count);
    } catch (const std::exception& error) {
      for (std::size_t i = 0; i < count; ++i) {
        if (!staged[i] || outcomes[i].status != RestoreStatus::kRestored) continue;
        outcomes[i].status = RestoreStatus::kFailed;
        outcomes[i].message = error.what();
      }
    }
    staged.clear();
    for (const RestoreOutcome& outcome : outcomes) done(outcome);
  }
}

std::string_view WhyKept(BackupReason reason) {
  switch (reason) {
    case BackupReason::kCompress:
      break;
    case BackupReason::kRestore:
      return "before a restore";
    case BackupReason::kReplace:
      return "before replacing";
  }
  return "before compressing";
}

}  // namespace tarvik
