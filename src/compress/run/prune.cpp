/*
 * Chooses which backups of the given pages to delete, has the folder remove them and returns those
 * that went. Records are first matched to files, then each page marks its surplus, and a marked
 * file is spared when a record that stays, of these pages or others, leads to the same path.
 * Removal waits until all pages are judged, so a late page can still protect a file that an
 * earlier one marked.
 */
#include "prune.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tarvik {

// The result refers to records by pointers got from `index`, so `index` must outlive it.
std::vector<PrunedBackup> PruneBackups(BackupFolder& folder, const BackupIndex& index,
                                       const std::vector<std::string>& pages,
                                       const PruneOptions& options,
                                       std::vector<std::string>& errors) {
  std::vector<const BackupRecord*> records;
  for (const std::string& page : pages) {
    const std::vector<const BackupRecord*> of = index.Of(page);
    records.insert(records.end(), of.begin(), of.end());
  }
  std::vector<LocatedBackup> located = LocateBackups(folder, index, records, options.threads);
  // located[i] belongs to records[i]; this leads from a record back to that position.
  std::unordered_map<const BackupRecord*, std::size_t> at;
  for (std::size_t i = 0; i < records.size(); ++i) at[records[i]] = i;

  std::unordered_set<const BackupRecord*> going;
  for (const std::string& page : pages) {
    std::vector<const BackupRecord*> there;
    for (const BackupRecord* record : index.Of(page)) {
      if (!located[at[record]].path.empty()) there.push_back(record);
    }
    if (there.empty()) continue;
    // An original that is gone protects nothing: the older one still there stands for it.
    const BackupRecord* original = Original(there);
    if (original == nullptr) original = there.back();
    // With five files found and keep 2 this is 3: entries 0 to 2 may go, the last two stay. The
    // min stops a larger keep from wrapping the unsigned subtraction.
    const std::size_t newest = there.size() - std::min(options.keep, there.size());
    for (std::size_t i = 0; i < newest; ++i) {
      if (there[i] == original) continue;
      // A time equal to `before` stays.
      if (!options.before.empty() && there[i]->time >= options.before) continue;
      going.insert(there[i]);
    }
  }

  // A file found for two lines holds the bytes of both, so only a line with the same hash
  // can share a file with one that goes; those lines outside the pages are looked for too.
  std::unordered_set<std::string> going_hashes;
  for (const BackupRecord* record : going) going_hashes.insert(record->sha256);
  std::vector<const BackupRecord*> others;
  for (const BackupRecord& record : index.records()) {
    if (going_hashes.count(record.sha256) != 0 && at.count(&record) == 0) {
      others.push_back(&record);
    }
  }
  std::unordered_set<std::string> staying;
  for (const LocatedBackup& other : LocateBackups(folder, index, others, options.threads)) {
    staying.insert(other.path);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A record without a file adds an empty path, which spares nothing, since marked records have
    // one.
    if (going.count(records[i]) == 0) staying.insert(located[i].path);
  }

  std::vector<BackupFolder::Removal> removals;
  std::vector<const BackupRecord*> removed_records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (going.count(records[i]) == 0 || staying.count(located[i].path) != 0) continue;
    removals.push_back({*records[i], located[i].path, located[i].device, located[i].inode});
    removed_records.push_back(records[i]);
  }
  const std::vector<bool> removed = folder.Remove(removals, errors);
  std::vector<PrunedBackup> pruned;
  for (std::size_t i = 0; i < removals.size(); ++i) {
    // Flag i answers removal i; one that failed is left out of the result.
    if (removed[i]) pruned.push_back({removed_records[i], std::move(removals[i].path)});
  }
  std::sort(pruned.begin(), pruned.end(),
            [](const PrunedBackup& a, const PrunedBackup& b) { return a.record < b.record; });
  return pruned;
}

}  // namespace tarvik
