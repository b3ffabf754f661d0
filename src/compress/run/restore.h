#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup.h"

namespace tarvik {

// A backup folder's index, read once for a whole run: the backups of each page, found by
// the page's path (see PagePath) however it was written when the line was made.
class BackupIndex {
 public:
  // Reads the index of `folder`; warnings about damaged lines are added to `warnings`.
  // Throws FileError.
  BackupIndex(const BackupFolder& folder, std::vector<std::string>& warnings);
  // An index of the lines `records`, as read.
  explicit BackupIndex(std::vector<BackupRecord> records);

  // The backups of `page` (see PagePath), oldest first.
  std::vector<const BackupRecord*> Of(const std::string& page) const;
  // Every backup, oldest first.
  const std::vector<BackupRecord>& records() const { return records_; }
  // The pages with backups below the folder whose real path is `folder`, in path order.
  std::vector<std::string> PagesBelow(const std::string& folder) const;
  // The number the backup of `record`, one of Of's, most likely has now (see Find).
  std::uint64_t NumberOf(const BackupRecord* record) const {
    return numbers_[static_cast<std::size_t>(record - records_.data())];
  }
  // How many lines were damaged.
  std::size_t damaged() const { return damaged_; }

 private:
  std::vector<BackupRecord> records_;
  std::vector<std::uint64_t> numbers_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_page_;
  std::size_t damaged_ = 0;
};

// The backup that holds a page as its user had it before the program last wrote over it: the
// newest of `records` (one page's, oldest first) kept before compressing it, or for a file
// that was only ever replaced by the window's output, before replacing it. A backup kept
// before a restore never counts, for putting it back would only undo that restore. nullptr
// when none counts.
const BackupRecord* Original(const std::vector<const BackupRecord*>& records);

// Why a backup was kept, as a person reads it: "before compressing", "before a restore",
// "before replacing".
std::string_view WhyKept(BackupReason reason);

// Where a backup is now (see BackupFolder::Find): `path` is "" when it is gone.
struct LocatedBackup {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
// Finds each of `records`, which are `index`'s, on `threads` threads. Throws FileError when
// the folder cannot be read.
std::vector<LocatedBackup> LocateBackups(const BackupFolder& folder, const BackupIndex& index,
                                         const std::vector<const BackupRecord*>& records,
                                         unsigned threads);

enum class RestoreStatus {
  kRestored,   // the page holds its backup's bytes again; what it held is kept
  kUnchanged,  // the page held its backup's bytes already; nothing written
  kFailed,     // the page is as it was
};

struct RestoreOutcome {
  std::string page;
  RestoreStatus status = RestoreStatus::kFailed;
  std::string backup;   // the file that was put back, or that the page already equals
  BackupRecord record;  // the backup's line, once one was chosen
  std::string message;  // why it failed, naming the page
};

// A page to put back (see PagePath) and which of its backups, one of the index's; nullptr
// for its original (see Original).
struct PageToRestore {
  std::string page;
  const BackupRecord* backup = nullptr;
};

struct RestoreOptions {
  // Called between finding a page's backup and putting it back, for tests of what others
  // may do meanwhile.
  std::function<void(const std::string& backup)> after_found;
};

// Puts the chosen backup of each of `pages` back in its place, after keeping a backup of what
// it replaces, so that a restore can be undone by another. A page that is gone is made
// again. A page keeps its
// owner, mode and attributes, and is written as a new file at its path, never through a
// link: a page or a folder on its path that is now a link is not restored. The pages go in
// batches that share their flushes, on `threads` threads, and `done` is told of each in
// order, on the calling thread.
void RestorePages(BackupFolder& folder, const BackupIndex& index,
                  const std::vector<PageToRestore>& pages, unsigned threads,
                  const std::function<void(const RestoreOutcome&)>& done,
                  const RestoreOptions& options = {});

}  // namespace tarvik
