#pragma once

// A mirrored tree (qor -d) written again. Every output carries its source's modification
// time, so that a later run into the same tree tells, as rsync does, which outputs it may
// leave alone; the site's other files and links are put beside the pages' results. Nothing
// is written through a link that stands in the tree: the link is replaced.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "file_io.h"

namespace tarvik {

// What a source of a mirrored tree becomes there.
enum class MirrorKind {
  kPage,  // its compressed result
  kCopy,  // a copy of a regular file
  kLink,  // a link with the same target
};

// Whether `output` is current for the source at `source`, whose lstat(2) is `source_stat`:
// for a page, a regular file with the page's modification time to the nanosecond that opens
// with the marker; for a copy, a regular file with the source's time, size and permission
// bits; for a link, a link to the same target text.
bool IsCurrentOutput(MirrorKind kind, const std::string& source, const struct stat& source_stat,
                     const std::string& output);

// The modification time to give the output of a source last changed at `modified`: that
// time, unless it is so recent that a change made after the source was read could carry it
// too (file times move in ticks of the kernel's clock, or of seconds on some file systems);
// then a nanosecond less, so that the next run does the output again.
timespec OutputTime(const timespec& modified);

// Makes `folder`, which is the mirrored tree `tree` or lies below it as written, with the
// folders on the way. A link that stands below the tree where a folder belongs (a site's
// link copied there before the site made it a folder) is replaced by a folder, so that no
// output lands outside the tree. Each folder is made once a process. Throws FileError.
void MakeMirroredFolder(const std::string& tree, const std::string& folder);

// A site's regular file or link put at its place in a mirrored tree, in the steps of a
// page's run so that it shares a batch's flushes: Prepare copies it beside its place, Flush
// (or a sync of its file system) puts it on disk, Commit puts it in place. Dropped before
// that, it leaves the tree as it was.
class MirrorCopy {
 public:
  // Copies `source` to beside `output`, which lies in the tree `tree`; false, and nothing
  // done, when the output is current. A file's bytes go by copy_file_range(2), so that a
  // file system that can share them does, and by read and write where it cannot; the copy
  // gets the source's permission bits, extended attributes, owner as far as allowed, and
  // OutputTime. Throws FileError, also when the source changes while it is copied.
  bool Prepare(const std::string& source, const std::string& tree, const std::string& output);
  // The bytes copied.
  std::uint64_t size() const { return size_; }
  // The folder the copy will be put in, or "" when there is nothing to put.
  std::string OutputFolder() const;
  void Flush();
  // Puts the copy in place of whatever file or link has its name. Throws FileError.
  void Commit();
  // Drops the copy; the tree stays as it was.
  void Drop() {
    file_.reset();
    link_.reset();
  }

 private:
  std::string output_;
  std::uint64_t size_ = 0;
  bool existed_ = false;
  std::optional<StagedFile> file_;
  std::optional<std::string> link_;  // a link's target
};

}  // namespace tarvik
