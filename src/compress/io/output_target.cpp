/*
 * Follows an output path link by link until it names a descriptor, a missing file or something
 * that is no link, then sorts that by its file type. The descriptor test comes before each lstat,
 * and a final stat reports the errors that the loop leaves behind.
 */
#include "output_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "file_error.h"
#include "paths.h"

namespace tarvik {

namespace {

// The descriptor a path such as /dev/stdout or /proc/self/fd/3 stands for, or -1.
int DescriptorNamed(std::string_view path) {
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = -1;
    // The whole rest must be a number: "/dev/fd/3" gives 3, while "/dev/fd/3x" falls through to
    // -1.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return fd;
  }
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  return -1;
}

}  // namespace

OutputTarget ResolveOutput(const std::string& path, std::string_view what) {
  OutputTarget target;
  std::string at = path;
  struct stat st;
  bool known = false;  // st is what `at` names, no link
  for (int hops = 0;; ++hops) {
    // Tested before the link is followed: /dev/stdout is usually a link itself, and following it
    // would lead past the descriptor to the file behind it.
    if (const int fd = DescriptorNamed(at); fd >= 0) {
      target.kind = OutputTarget::kDescriptor;
      target.fd = fd;
      target.exists = true;
      return target;
    }
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) break;
      target.path = at;  // nothing there yet
      return target;
    }
    if (!S_ISLNK(st.st_mode)) {
      known = true;
      break;
    }
    if (hops == 40) break;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t length = ::readlink(at.c_str(), link.data(), link.size());
    if (length < 0) break;
    link.resize(static_cast<std::size_t>(length));
    // A relative link counts from the folder that holds it: /a/out pointing to b/c leads to
    // /a/b/c.
    at = link.starts_with('/') ? link : FolderOf(at) + "/" + link;
  }
  target.path = at;
  target.link = at != path;
  // A loop of links ends after 40 hops with `known` unset, and stat then fails with ELOOP.
  if (!known && ::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) ThrowFileError("write", what, path, errno);
    return target;
  }
  target.exists = true;
  target.device = st.st_dev;
  target.inode = st.st_ino;
  if (S_ISDIR(st.st_mode)) ThrowFileError("write", what, path, EISDIR);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    target.kind = OutputTarget::kStream;
  } else if (!S_ISREG(st.st_mode)) {
    ThrowFileError("write", what, path, std::string_view("Not a regular file"));
  }
  return target;
}

}  // namespace tarvik
