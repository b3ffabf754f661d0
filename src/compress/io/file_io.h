#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvik {

// A file could not be read, written or made. The message names the file and the system's
// reason: Cannot write the backup "/home/me/.local/share/tarvik/Backup/index.bak": Permission
// denied
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message) : std::runtime_error(message) {}
  FileError(const std::string& message, std::string path, std::string reason)
      : std::runtime_error(message), path_(std::move(path)), reason_(std::move(reason)) {}

  // The file, as the code that failed named it; "" when the message names none or several.
  const std::string& path() const { return path_; }
  // The message without the file, for a line that names it first: "cannot read: Permission
  // denied".
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// "PATH: reason" for a FileError that names one file, its message for any other error.
std::string FileAndReason(const std::exception& error);

// Throws FileError "Cannot <verb> <what> "<path>": <strerror(error)>"; `what` may be "".
[[noreturn]] void ThrowFileError(std::string_view verb, std::string_view what,
                                 std::string_view path, int error);
// The same with a reason of our own: Cannot write "/run/x.sock": Not a regular file
[[noreturn]] void ThrowFileError(std::string_view verb, std::string_view what,
                                 std::string_view path, std::string_view reason);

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

// The folder part of `path` ("." for a bare name) and its last part.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// Gives the file behind `to` the owner, group, permission bits and extended attributes
// (access control lists among them) of the file at `from`, as far as the system lets this
// process: a user who may not give a file away keeps it. `what` and `shown` name the file
// in a FileError.
void CopyAttributes(const std::string& from, int to, std::string_view what, std::string_view shown);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, as the core
// utilities do, so that no file the program opens becomes a standard stream. Each is opened
// the other way round (standard input for writing, the others for reading), so that using a
// stream that was closed still fails with EBADF. False, with errno, when /dev/null cannot be
// opened. Call it first thing in main.
bool FillClosedStandardDescriptors();

// Makes the process remove the names of its unfinished files when SIGINT, SIGTERM or SIGHUP
// ends it; the signal then ends the process as it would have, and a thread that would take
// a new name meanwhile waits for the end instead. Call it once at start-up.
void RemoveTemporariesOnSignals();

// A new file in a folder whose bytes are written before it gets a name, so that nothing is
// seen until it is put in place and an interrupted run leaves nothing behind: an unnamed
// file (O_TMPFILE) where the file system has them, a hidden name removed on failure and on
// signals otherwise. Dropped before it is put in place, it is gone.
class StagedFile {
 public:
  // Makes the file in `folder`, open to its owner only (0600) until its user gives it the
  // mode of what it becomes. `what` and `shown` name that file in a FileError.
  StagedFile(const std::string& folder, std::string_view what, std::string shown);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  int fd() const { return fd_; }
  // Whether it is a file without a name, which nobody else can open: it has the mode a new
  // file in its folder gets, where a named one is open to its owner only.
  bool unnamed() const { return unnamed_; }
  void Write(std::string_view bytes);
  // Flushes the bytes and the file's own data to disk.
  void Flush();
  // Starts writing the bytes to disk without waiting, so that a later flush finds them
  // there or on the way.
  void StartWriteback();
  // Writes what is gathered, then gives the file the modification time `modified`; bytes
  // written after it would move the time again.
  void SetModified(const timespec& modified);
  // Gives the file the name `target` in its folder, replacing whatever is there. The folder
  // itself is not flushed.
  void ReplaceAt(const std::string& target);
  // Gives the file the name `target` only when nothing has it; false when something has.
  bool LinkAt(const std::string& target);
  // Closes the file. Throws FileError when the system reports a late write error.
  void Close();

 private:
  // Writes what Write gathered.
  void Drain();
  // Counts `bytes` as written, and sends a large file's bytes to disk as they come.
  void Sent(std::size_t bytes);
  // A name for the file under which it can be renamed; "" for an unnamed one.
  void EnsureName();
  // Gives the file a hidden name of its own, made by `make`, which fails with EEXIST when
  // the name is taken.
  void TakeHiddenName(const std::function<bool(const std::string&)>& make);

  std::string folder_;
  std::string what_;
  std::string shown_;
  std::string name_;  // the hidden name while it has one
  int fd_ = -1;
  bool unnamed_ = false;
  std::string gathered_;  // written, not yet handed to the system
  int slot_ = -1;         // in the list of names the signal handler removes
  std::uint64_t written_ = 0;
  std::uint64_t sent_ = 0;  // bytes whose writing to disk was started
};

// Puts a link to `target` at `path` in one step, replacing the file or link there, never
// what a link there points at: made at a hidden name, as a StagedFile, then renamed. The
// folder is not flushed. Throws FileError, also for a folder at `path`.
void PlaceLink(const std::string& target, const std::string& path);

// Where the bytes meant for an output path go.
struct OutputTarget {
  enum Kind {
    kRegular,     // a regular file or nothing yet: replaced whole by a renamed file
    kDescriptor,  // /dev/stdout and its like: the descriptor behind it is written
    kStream,      // a FIFO or a device: written into, as cp does
  };
  Kind kind = kRegular;
  std::string path;  // kRegular, kStream: the file after links are followed
  int fd = -1;       // kDescriptor
  bool exists = false;
  bool link = false;  // reached through a link
  // The file's identity when it exists, to tell whether it is some other path's file.
  dev_t device = 0;
  ino_t inode = 0;
};

// Follows the links at `path` and tells what writing there means. Throws FileError for a
// folder or a socket, which are never written.
OutputTarget ResolveOutput(const std::string& path, std::string_view what = "");

// The new content of a regular file, written and kept aside until it replaces the file: open
// to its owner only until then, it takes the old file's owner, group, mode and attributes
// as it is put in place (a new file the mode that open(2) would give it), and a link at the
// path keeps pointing at its file, which receives the bytes. Dropped uncommitted, it leaves
// the target as it was.
class Replacement {
 public:
  // Starts the new content of the file `target` (see ResolveOutput), empty. Throws
  // FileError.
  Replacement(const OutputTarget& target, std::string_view what, std::string shown);
  // The same with `parts` written.
  Replacement(const OutputTarget& target, std::initializer_list<std::string_view> parts,
              std::string_view what, std::string shown);

  // Adds `bytes` to the new content. Throws FileError.
  void Write(std::string_view bytes) { file_.Write(bytes); }

  // Gives the new content the target's owner, mode and attributes, then flushes it to disk,
  // so that both are there when it replaces the target.
  void Flush();
  void StartWriteback() { file_.StartWriteback(); }
  void SetModified(const timespec& modified) { file_.SetModified(modified); }
  // Gives the content the target's permissions and puts it in place of the target. The
  // folder is not flushed: see FlushFolder.
  void Commit();
  // The folder the target lies in.
  const std::string& folder() const { return folder_; }
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  std::string folder_;
  std::string what_;
  bool existed_;
  bool widened_ = false;  // it has the target's owner, mode and attributes
  // Until then it is open to its owner only.
  void Widen();
  StagedFile file_;
};

// Writes `parts` to `path` at once and durably: a regular file is replaced as a whole by a
// flushed Replacement and its folder flushed; a descriptor, FIFO or device is written into.
// On failure a regular file is as it was. `what` names the file in messages.
void ReplaceFile(const std::string& path, std::initializer_list<std::string_view> parts,
                 std::string_view what = "");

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

// `path` made absolute against the current folder, without touching the file system.
std::string AbsolutePath(const std::string& path);

// The path a page is known by in the backups: the real path of its folder (links, ".",
// ".." and doubled slashes resolved) and its own name, so that "./site//a.htm" and
// "site/../site/a.htm" are one page. A link named as the page is followed to its file.
// Where the folder is gone, the path is only tidied. `may_be_link` false saves the look at
// the page itself, when the caller knows that it is no link; `cache`, when given, keeps
// what it works out for the pages that follow. Throws FileError when the current
// folder cannot be found.
class PathCache;
// AbsolutePath through `cache` when one is given.
std::string AbsolutePath(const std::string& path, PathCache* cache);
std::string PagePath(const std::string& path, bool may_be_link = true, PathCache* cache = nullptr);

// The current folder and the real paths of folders, each worked out once for as long as it
// lives: the pages of a site's run share their folders, and nothing changes the current
// folder while it runs. Safe to use from many threads.
class PathCache {
 public:
  // `path` made absolute against the current folder as it was when first asked for. Throws
  // FileError when it cannot be found.
  std::string Absolute(const std::string& path);
  // The real path of `folder`, or nothing when it cannot be found.
  std::optional<std::string> RealFolder(const std::string& folder);

 private:
  std::mutex mutex_;
  std::string current_;  // "" until asked for
  std::unordered_map<std::string, std::string> known_;
};
// `path` with ".", ".." and doubled slashes resolved by its text alone.
std::string TidyPath(const std::string& path);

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

// The real path of `path`, which need not exist yet: the real path of its longest leading
// part that exists, then the rest with "." and ".." worked out, as the folders made for it
// will be; no slash at the end. "" when the parts that exist cannot be looked at. Throws
// FileError when the current folder cannot be found.
std::string RealPath(const std::string& path);

// Whether `path` is `folder` or lies below it, both absolute with no "." or ".." part and no
// slash at the end: LiesWithin("/a/b/c", "/a/b") and LiesWithin("/a/b", "/a/b") hold, while
// LiesWithin("/a/bc", "/a/b") does not.
bool LiesWithin(std::string_view path, std::string_view folder);

// Where backups live: `$XDG_DATA_HOME/tarvik/Backup`, by default
// `~/.local/share/tarvik/Backup`.
std::string DefaultBackupFolder();

}  // namespace tarvik
