/*
 * Builds the text of file errors in two forms, with and without the path, and throws them as
 * FileError.
 */
#include "file_error.h"

#include <cstring>
#include <string>

namespace tarvik {

void ThrowFileError(std::string_view verb, std::string_view what, std::string_view path,
                    std::string_view reason) {
  // The first letter is left off because both forms share the rest: "read" on "/a" gives the
  // message 'Cannot read "/a": Permission denied' and the reason "cannot read: Permission denied".
  std::string action = "annot ";
  action += verb;
  action += ' ';
  if (!what.empty()) {
    action += what;
    action += ' ';
  }
  std::string message = "C" + action + '"';
  message += path;
  message += "\": ";
  message += reason;
  action.pop_back();
  throw FileError(message, std::string(path), "c" + action + ": " + std::string(reason));
}

std::string FileAndReason(const std::exception& error) {
  const auto* file = dynamic_cast<const FileError*>(&error);
  if (file == nullptr || file->path().empty()) return error.what();
  return file->path() + ": " + file->reason();
}

void ThrowFileError(std::string_view verb, std::string_view what, std::string_view path,
                    int error) {
  ThrowFileError(verb, what, path, std::string_view(std::strerror(error)));
}

}  // namespace tarvik
