#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace tarvik
