#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarvik {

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

}  // namespace tarvik
