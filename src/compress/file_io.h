#pragma once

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

// The whole file as bytes, behind `room` bytes that let the caller grow the text at its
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

// ReplaceFile in two steps, so that other work can go on between them: the bytes are
// written and flushed to a hidden file beside the target, which Commit then renames over
// it. Dropped uncommitted, the hidden file is removed and the target is as it was.
class Replacement {
 public:
  Replacement(std::string temporary, std::string target, std::string_view what, std::string shown)
      : temporary_(std::move(temporary)),
        target_(std::move(target)),
        what_(what),
        shown_(std::move(shown)) {}
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  // Puts the bytes in place of the target. Throws FileError.
  void Commit();

 private:
  std::string temporary_;  // "" once committed
  std::string target_;
  std::string what_;
  std::string shown_;
};

// The first step of ReplaceFile. Throws FileError.
Replacement PrepareReplacement(const std::string& path,
                               std::initializer_list<std::string_view> parts,
                               std::string_view what = "");

// Makes the folder `path` with its parents. Throws FileError ("Cannot make the backup folder
// ...") when something that is no folder stands in the way or the system refuses.
void MakeBackupFolder(const std::string& path);

// The backup of one page, copied from the page's file on another thread while the run
// reads, checks and compresses the page. Nothing shows in the backup folder until it is
// kept and on disk; dropped, it leaves no trace.
class PendingBackup {
 public:
  // Starts copying the file `source` into a hidden file in `folder`, which is made with its
  // parents when missing; the backup's name will be `<base>.bak`.
  PendingBackup(std::string folder, std::string_view base, std::string source);
  // Drops the copy unless it was kept, and waits for the other thread.
  ~PendingBackup();
  PendingBackup(const PendingBackup&) = delete;
  PendingBackup& operator=(const PendingBackup&) = delete;

  // The page, whose bytes as the run read them are `bytes`, is accepted: the copy becomes
  // the newest backup `<base>.bak` once it is on disk. An older backup whose bytes differ is
  // first renamed `<base>.bak.N`, N one above the highest number in use, so no backup is
  // ever lost; one with the same bytes stays as it is. Returns without waiting.
  void Keep(std::string_view bytes);
  // Waits until the kept backup is on disk under its name and returns its path. Throws
  // FileError, also for a failure of the copying.
  std::string Finish();

 private:
  struct Verdict;
  std::string path_;
  std::shared_ptr<Verdict> verdict_;
  std::future<std::string> done_;
};

// `path` made absolute against the current folder, without touching the file system.
std::string AbsolutePath(const std::string& path);

// Where backups live: `$XDG_DATA_HOME/tarvik/Backup`, by default
// `~/.local/share/tarvik/Backup`.
std::string DefaultBackupFolder();

}  // namespace tarvik
