/*
 * Puts written data and new names on disk, either folder by folder with fsync(2) or a whole file
 * system at a time with syncfs(2). FlushNewNames picks between the two by the number of files, and
 * PagesPerBatch derives a batch size from the open-file limit. A folder that cannot be opened or
 * synced ends in a FileError naming it, save for two errors that FlushFolder lets pass.
 */
#include "durability.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "crash_seams.h"
#include "file_error.h"
#include "file_io_seams.h"

namespace tarvik {

namespace {

std::atomic<bool> fail_new_names{false};

void SyncEach(const std::vector<std::string>& folders) {
  std::vector<dev_t> synced;
  for (const std::string& folder : folders) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) ThrowFileError("flush the folder", "", folder, errno);
    // One syncfs(2) covers the whole device, so three folders on two devices cost two calls.
    if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowFileError("flush the folder", "", folder, errno);
    const int result = ::syncfs(fd);
    // Kept before close(2), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) ThrowFileError("flush the folder", "", folder, error);
    synced.push_back(st.st_dev);
  }
}

}  // namespace

void seams::FailNewNames(bool fail) { fail_new_names = fail; }

void FlushFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowFileError("flush the folder", "", path, errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; their names are as safe as they get.
  if (result != 0 && error != EINVAL && error != EROFS) {
    ThrowFileError("flush the folder", "", path, error);
  }
}

SyncedFileSystems SyncFileSystems(const std::vector<std::string>& folders) {
  if (!seams::SkipsFlush("batch-sync")) SyncEach(folders);
  return SyncedFileSystems();
}

std::size_t PagesPerBatch() {
  rlimit limit{};
  const rlim_t open_files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  // A limit of 1024 gives (1024 - 128) / 3 = 298 pages. The test against 256 also keeps the
  // unsigned subtraction from wrapping at limits below 128.
  const rlim_t pages = open_files > 256 ? (open_files - 128) / 3 : 32;
  return static_cast<std::size_t>(std::clamp<rlim_t>(pages, 32, 1024));
}

void FlushNewNames(const std::vector<std::string>& folders, std::size_t files) {
  if (seams::SkipsFlush("new-names")) return;
  if (fail_new_names) ThrowFileError("flush", "the folder", folders.empty() ? "" : folders[0], EIO);
  if (files >= kSyncFrom) {
    SyncEach(folders);
  } else {
    for (const std::string& folder : folders) FlushFolder(folder);
  }
}

}  // namespace tarvik
