#pragma once

#include <cstddef>

namespace tarvik {

// Asks the system to back the untouched memory `[data, data + size)` with huge pages: a
// page of 100 MB then costs a few dozen page faults instead of 25,000. Call it after the
// memory is reserved and before it is first written. Only advice; small blocks are left as
// they are.
void PreferHugePages(const void* data, std::size_t size);

// Makes the allocator take blocks from 128 KB on from the system and give them back when
// they are freed. Left to itself, glibc raises that bound to the largest block freed so far
// and keeps what is below it in the arena of the thread that freed it, so a run on many
// threads would keep, in each of its arenas, the room its largest pages took. Call it at
// start-up, before any thread is made.
void GiveLargeBlocksBack();

}  // namespace tarvik
