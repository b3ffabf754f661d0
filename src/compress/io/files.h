#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarvik {

// Whether `path` names a regular file once links are followed; a folder, a FIFO or a device
// does not count.
bool IsRegularFile(const std::string& path);

// The whole file as bytes. Throws FileError ("Cannot read ..."), also when memory runs out.
// Pages are read through LineBuffer; this is for the small files around them.
std::string ReadFile(const std::string& path);
// The same for an open file, from where it stands to its end; `name` is what a FileError
// calls it.
std::string ReadAll(int fd, std::string_view name);

// Writes all of `bytes` to an open descriptor; `name` is what a FileError calls it.
void WriteDescriptor(int fd, std::string_view bytes, std::string_view name);
// The same, where a FileError calls the file `what` "`shown`"; `what` may be "".
void WriteDescriptor(int fd, std::string_view bytes, std::string_view what, std::string_view shown);

// Makes the folder `path` with its parents, the last with the permission bits `mode` before
// the umask and the parents with 0777; a folder already there is left as it is. Throws
// FileError ("Cannot make <what> ...") when something that is no folder stands in the way or
// the system refuses.
void MakeFolders(const std::string& path, std::string_view what, mode_t mode = 0777);
// Makes the folder of backups open to its owner only: a backup keeps its page's mode, and a
// page that others may read inside a folder closed to them must not be open to them there.
inline void MakeBackupFolder(const std::string& path) {
  MakeFolders(path, "the backup folder", 0700);
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, as the core
// utilities do, so that no file the program opens becomes a standard stream. Each is opened
// the other way round (standard input for writing, the others for reading), so that using a
// stream that was closed still fails with EBADF. False, with errno, when /dev/null cannot be
// opened. Call it first thing in main.
bool FillClosedStandardDescriptors();

// What tells one version of a file from another: a file written to or replaced since it was
// stamped has another stamp.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};
FileStamp StampOf(const struct stat& st);

}  // namespace tarvik
