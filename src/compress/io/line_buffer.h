#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "file_error.h"
#include "files.h"
#include "page_bytes.h"

namespace tarvik {

inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// A page as the run holds it, the run's `memo1`: its bytes where they lie (a mapped file, or
// standard input in one reservation), never copied, with its lines found as they are needed
// (see ForEachLine). A UTF-8 byte-order mark at the start belongs to no line.
class LineBuffer {
 public:
  // Replaces the content by the file at `path`, or what `fd` gives to its end. Throws
  // FileError.
  void LoadFile(const std::string& path);
  // `observer`, when given, is told of a pipe's bytes as they come (see PageBytes).
  void LoadDescriptor(int fd, std::string_view name, ReadObserver* observer = nullptr);

  // Empties the buffer and gives its memory back.
  void Clear();

  // The page's bytes as loaded, its mark included; a few readable bytes follow them.
  std::string_view Bytes() const { return small_page_ ? small_view_ : page_.bytes(); }
  // The UTF-8 byte-order mark that opened the page, or "".
  std::string_view Mark() const { return Bytes().starts_with(kUtf8Mark) ? kUtf8Mark : ""; }
  // The bytes after the mark, which hold the lines.
  std::string_view Text() const { return Bytes().substr(Mark().size()); }

  // The device and inode of the file last loaded by LoadFile, or zeros.
  dev_t device() const { return stamp_.device; }
  ino_t inode() const { return stamp_.inode; }
  // The stamp of that file as it was opened, to tell whether it changed since.
  const FileStamp& stamp() const { return stamp_; }

  // Throws FileError when the file was cut short by someone else while it was read.
  void CheckWhole() const { page_.CheckWhole(); }

 private:
  friend void Load(LineBuffer& lines, std::string_view page);
  // Files below this size are read rather than mapped.
  static constexpr std::size_t kSmallPage = std::size_t{1} << 20;
  // The memory of a page read is reused for the next only up to this size: held whole, each
  // thread of a site's run would hold its largest page so far, and a larger site more.
  static constexpr std::size_t kReusedRead = std::size_t{256} << 10;
  void ReadSmall(int fd, std::size_t size, std::string_view name);

  PageBytes page_;
  FileStamp stamp_;
  // A small file is read into memory kept from one page to the next: mapping and unmapping
  // it would cost more than reading it, and more still with many threads, which the
  // changes to their address space hold up.
  bool small_page_ = false;
  std::vector<char> small_;
  std::string_view small_view_;
};

}  // namespace tarvik
