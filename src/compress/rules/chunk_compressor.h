#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tarvik {

class WorkerPool;

// Called after each chunk is handed to `write`, and between the chunks of a long line, with
// the bytes of the text taken so far and of the compressed text written. It may throw to
// stop the compression: the exception leaves CompressText once its threads have stopped.
using AfterChunk = std::function<void(std::uint64_t text_done, std::uint64_t written)>;

// Compresses the lines of `text` (a page without its UTF-8 mark) by the rules of CleanLine
// and JoinPrefix and hands the compressed text to `write` in order as it is made; returns its
// size. The text is cut at line ends into chunks of about kChunk bytes, which the threads of
// `pool` that are idle now clean at once into a few reusable buffers while this thread
// writes them in order; a line longer than four chunks is cleaned as it is read and written
// out a chunk at a time. Memory thus stays a few megabytes whatever the page and its lines. The
// text must be followed by a few readable bytes (see PageBytes). `after_chunk` may be null; the
// window's bars and qor's progress both come from it. Throws ThreadError when a thread
// cannot be started, and what a cleaner threw.
std::uint64_t CompressText(std::string_view text, WorkerPool& pool,
                           const std::function<void(std::string_view)>& write,
                           const AfterChunk* after_chunk = nullptr);
// CompressText on a pool of `threads` of its own, for tests and benchmarks; a run hands its
// own pool instead.
std::uint64_t CompressText(std::string_view text, unsigned threads,
                           const std::function<void(std::string_view)>& write,
                           const AfterChunk* after_chunk = nullptr);

// One chunk of CompressText: cleans the lines of `chunk`, which ends at a line end or at the
// end of the text, and joins each non-empty one behind a blank, in `buffer`. Returns the
// joined text, which starts with a blank unless it is empty.
std::string_view CompressChunk(std::string_view chunk, std::vector<char>& buffer);

}  // namespace tarvik
