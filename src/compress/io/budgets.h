#pragma once

#include <cstddef>

namespace tarvik {

// The sizes the engine cuts its work by, the same for every step so that one choice holds
// for all.

// A chunk: the bytes one thread cleans and joins at a time, that the careful rules join and
// write at a time, that a run reports its progress by, and that a thread of the refusal scan
// reads before it looks whether the others have found all. Large enough that a thread's turn
// or a report costs nothing beside it, small enough that the last one holds up nobody long.
inline constexpr std::size_t kChunk = std::size_t{1} << 20;

// Pages from this size on are shared out: compressed by the threads of the run's pool,
// scanned for refusal marks in parts, searched for warnings while they are compressed, and
// hashed for their backup on an idle thread; a page read from a pipe is searched in parts of
// this size as it comes. Below it one thread does it all: starting threads would cost more
// than they save.
inline constexpr std::size_t kShareFrom = std::size_t{4} << 20;

}  // namespace tarvik
