#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik {

// Makes the process remove the names of its unfinished files when SIGINT, SIGTERM or SIGHUP
// ends it; the signal then ends the process as it would have, and a thread that would take
// a new name meanwhile waits for the end instead. Call it once at start-up.
void RemoveTemporariesOnSignals();

// A hidden name of this process in `folder`, made by `make`, which fails with EEXIST when the
// name is taken, and its slot in the list that the signal handler removes. `what` and
// `shown` name the file in a FileError.
std::pair<std::string, int> TakeHiddenNameIn(const std::string& folder,
                                             const std::function<bool(const std::string&)>& make,
                                             std::string_view what, std::string_view shown);
// Takes the name in `slot` off the list once it is gone or has become a file's real name.
void UnlistHiddenName(int slot);

// Removes the hidden files that runs killed outright left in `folder`: their process is gone.
// Each folder is swept once per process, the first time a file is staged in it.
void SweepLeftovers(const std::string& folder);

}  // namespace tarvik
