#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "output_target.h"

namespace tarvik {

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

}  // namespace tarvik
