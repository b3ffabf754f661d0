#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backup.h"
#include "restore.h"

namespace tarvik {

// Which backups a prune keeps: of each page, its original (see Original) among the backups
// still there, and its `keep` newest; of the rest only those made before `before` go.
struct PruneOptions {
  std::size_t keep = 0;
  // A time as UtcTime writes it; "" for no limit.
  std::string before;
  unsigned threads = 1;
};

struct PrunedBackup {
  const BackupRecord* record;  // of the index
  std::string path;            // the file it was
};

// Removes the backups of `pages` (see PagePath) that `options` does not keep, lines and files
// together (see BackupFolder::Remove), and returns them, oldest first. A page with no
// original left keeps its newest backup; a backup that is gone already keeps its line, which
// a restore still reports; a file that also holds a backup that stays, of any page, stays
// with its line. `errors` gets a line for each file that could not be removed. Throws
// FileError when the folder or its index cannot be read or written.
std::vector<PrunedBackup> PruneBackups(BackupFolder& folder, const BackupIndex& index,
                                       const std::vector<std::string>& pages,
                                       const PruneOptions& options,
                                       std::vector<std::string>& errors);

}  // namespace tarvik
