#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarvik {

// Gives the file behind `to` the owner, group, permission bits and extended attributes
// (access control lists among them) of the file at `from`, as far as the system lets this
// process: a user who may not give a file away keeps it. `what` and `shown` name the file
// in a FileError.
void CopyAttributes(const std::string& from, int to, std::string_view what, std::string_view shown);

// The permission bits that open(2) with 0666 gives a new file in `folder`: those of the
// folder's default access control list where it has one, which then stands for the umask.
mode_t NewFileMode(const std::string& folder);

}  // namespace tarvik
