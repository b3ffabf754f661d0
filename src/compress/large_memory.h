#pragma once

#include <cstddef>

namespace tarvik {

// Asks the system to back the untouched memory `[data, data + size)` with huge pages: a
// page of 100 MB then costs a few dozen page faults instead of 25,000. Call it after the
// memory is reserved and before it is first written. Only advice; small blocks are left as
// they are.
void PreferHugePages(const void* data, std::size_t size);

}  // namespace tarvik
