#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik {

// A file could not be read, written or made. The message names the file and the system's
// reason: Cannot write the backup "/home/me/.local/share/tarvik/Backup/index.bak": Permission
// denied
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `path` names a regular file once links are followed; a folder, a FIFO or a device
// does not count.
bool IsRegularFile(const std::string& path);

// The whole file as bytes, behind `room` blanks that let the caller grow the text at its
// front in place. Throws FileError ("Cannot read ...").
std::string ReadFile(const std::string& path, std::size_t room = 0);

// ReadFile for an open descriptor, read to its end; `name` is what a FileError calls it.
std::string ReadDescriptor(int fd, std::string_view name, std::size_t room = 0);

// Writes all of `bytes` to an open descriptor; `name` is what a FileError calls it.
void WriteDescriptor(int fd, std::string_view bytes, std::string_view name);

// Replaces the file at `path` by `parts`, one after the other, so that it is never seen
// half-written: a temporary file beside it is written, flushed to disk and renamed over it.
// A link at `path` keeps pointing at its file, which receives the bytes; an existing file
// keeps its permission bits. On failure the old file is as it was and no temporary file is
// left. `what` names the file in messages: Cannot write `what` "path": reason.
void ReplaceFile(const std::string& path, std::initializer_list<std::string_view> parts,
                 std::string_view what = "");

// Makes the folder `path` with its parents. Throws FileError ("Cannot make the backup folder
// ...") when something that is no folder stands in the way or the system refuses.
void MakeBackupFolder(const std::string& path);

// A backup that another thread writes and flushes to disk while the page is compressed.
// Waits for that thread when destroyed.
class PendingBackup {
 public:
  PendingBackup(std::future<std::string> done, std::shared_ptr<std::atomic<std::size_t>> written)
      : written_(std::move(written)), done_(std::move(done)) {}

  // Returns once the first `count` bytes given to StartBackup are in the file, or once the
  // writing has stopped; until then the caller must leave them as they are.
  void WaitUntilWritten(std::size_t count) {
    if (count > known_written_) WaitForMore(count);
  }
  // Waits until the backup is on disk under its name and returns its path. Throws FileError.
  std::string Finish();

 private:
  void WaitForMore(std::size_t count);

  std::shared_ptr<std::atomic<std::size_t>> written_;
  std::size_t known_written_ = 0;
  std::future<std::string> done_;
};

// KeepBackup that returns at once: another thread writes `bytes`, flushes them and does the
// renames. `bytes` must outlive the PendingBackup, and each byte stays as it is until
// WaitUntilWritten has covered it.
PendingBackup StartBackup(const std::string& folder, std::string_view base, std::string_view bytes);

// Keeps `bytes` as the newest backup `folder/<base>.bak`. An older backup there whose bytes
// differ is first renamed `<base>.bak.N`, N one above the highest number in use, so no
// backup is ever lost. Returns the path of the backup.
std::string KeepBackup(const std::string& folder, std::string_view base, std::string_view bytes);

// `path` made absolute against the current folder, without touching the file system.
std::string AbsolutePath(const std::string& path);

// Where backups live: `$XDG_DATA_HOME/tarvik/Backup`, by default
// `~/.local/share/tarvik/Backup`.
std::string DefaultBackupFolder();

}  // namespace tarvik
