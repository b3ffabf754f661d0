#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvik {

// Flushes the folder `path` itself to disk, so that the names just made in it survive a
// power loss. Throws FileError.
void FlushFolder(const std::string& path);

// Proof that everything written so far on some file systems is on disk; only
// SyncFileSystems gives one.
class SyncedFileSystems {
 private:
  friend SyncedFileSystems SyncFileSystems(const std::vector<std::string>& folders);
  SyncedFileSystems() = default;
};

// Flushes all that was written on each file system that holds one of `folders`, with one
// syncfs(2) each: many files' flushes at the cost of one. Throws FileError.
SyncedFileSystems SyncFileSystems(const std::vector<std::string>& folders);

// Batches of fewer files flush each one on its own; larger ones sync their file systems,
// which costs the same for one file as for thousands.
inline constexpr std::size_t kSyncFrom = 8;

// Pages per batch of a run over many: as many as the open files allow, since each staged
// page holds up to three until its batch is done, and up to 1,024.
std::size_t PagesPerBatch();

// Puts the names just made in `folders` on disk after a batch of `files` files: by one
// syncfs(2) of each file system from kSyncFrom files on, otherwise by flushing each folder.
// Throws FileError.
void FlushNewNames(const std::vector<std::string>& folders, std::size_t files);

}  // namespace tarvik
