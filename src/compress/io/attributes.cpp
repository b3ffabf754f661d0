#include "attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "file_error.h"

namespace tarvik {

namespace {

// Reading the umask means setting it, and a file that another thread made in between would
// get the wrong mode; so it is read once, before main, while one thread runs.
const mode_t process_umask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

}  // namespace

mode_t NewFileMode(const std::string& folder) {
  std::vector<unsigned char> acl(512);
  const auto read = [&] {
    return ::getxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size());
  };
  ssize_t size;
  while ((size = read()) < 0 && errno == ERANGE) acl.resize(acl.size() * 4);
  if (size <= 4) return 0666 & ~process_umask;
  // A version word, then entries of a 16-bit tag, 16-bit permissions and a 32-bit id, all
  // little-endian.
  constexpr unsigned kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  unsigned user = 0, group = 0, other = 0;
  std::optional<unsigned> mask;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const unsigned tag = acl[at] | acl[at + 1] << 8;
    const unsigned permissions = (acl[at + 2] | acl[at + 3] << 8) & 7;
    if (tag == kUserObj) user = permissions;
    if (tag == kGroupObj) group = permissions;
    if (tag == kMask) mask = permissions;
    if (tag == kOther) other = permissions;
  }
  // Where the list names users or groups, the mask stands for the group's bits.
  return 0666 & (user << 6 | mask.value_or(group) << 3 | other);
}

void CopyAttributes(const std::string& from, int to, std::string_view what,
                    std::string_view shown) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) ThrowFileError("read", "", from, errno);
  // What the new file has already is not set again: a change of owner or mode is a write to
  // the file system's journal, for every page of a site.
  struct stat now {};
  const bool known = ::fstat(to, &now) == 0;
  if (!known || now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
    // Only a privileged process may give a file away; then at least the group is tried,
    // and otherwise the file stays the writer's, as a copy would.
    if (::fchown(to, st.st_uid, st.st_gid) != 0 && errno == EPERM) {
      static_cast<void>(::fchown(to, static_cast<uid_t>(-1), st.st_gid));
    }
  }
  // A change of owner clears the set-id bits, so the mode comes after it.
  if ((!known || (now.st_mode & 07777) != (st.st_mode & 07777) || (st.st_mode & 06000) != 0) &&
      ::fchmod(to, st.st_mode & 07777) != 0) {
    ThrowFileError("write", what, shown, errno);
  }

  std::vector<char> names(1024);
  ssize_t length;
  while ((length = ::listxattr(from.c_str(), names.data(), names.size())) < 0 && errno == ERANGE) {
    names.resize(names.size() * 4);
  }
  if (length < 0) {
    if (errno == ENOTSUP) return;
    ThrowFileError("read", "", from, errno);
  }
  std::vector<char> value(4096);
  for (const char* name = names.data(); name < names.data() + length;
       name += std::strlen(name) + 1) {
    ssize_t size;
    while ((size = ::getxattr(from.c_str(), name, value.data(), value.size())) < 0 &&
           errno == ERANGE) {
      value.resize(value.size() * 4);
    }
    if (size < 0) continue;  // gone meanwhile
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
      const bool user_attribute = std::string_view(name).starts_with("user.") ||
                                  std::string_view(name).starts_with("system.posix_acl");
      // Labels of the security modules and trusted attributes are the system's to give.
      if (user_attribute && errno != ENOTSUP) ThrowFileError("write", what, shown, errno);
    }
  }
}

}  // namespace tarvik
