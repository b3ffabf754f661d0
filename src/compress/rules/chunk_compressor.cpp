#include "chunk_compressor.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "budgets.h"
#include "line_compressor.h"
#include "line_rules.h"
#include "rules_testing.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

// A thread's buffer is reused for one page after another up to this size.
constexpr std::size_t kReusedBuffer = std::size_t{256} << 10;

// The sizes the text is cut by; tests make them small.
struct Sizes {
  std::size_t chunk = kChunk;
  std::size_t threads_from = kShareFrom;
  // A line longer than this is cleaned as it is read rather than copied into a chunk.
  std::size_t long_line = 4 * kChunk;
};

// Where the chunk that starts at `from` ends: after the first LF at least a chunk's size
// further on, or at the end of the text. A chunk thus ends at a line end, and a CR LF is
// never cut. A line too long for a chunk gets a chunk of its own, ended by its own break.
std::size_t ChunkEnd(std::string_view text, std::size_t from, const Sizes& sizes) {
  if (text.size() - from <= sizes.chunk) return text.size();
  const std::size_t cut = from + sizes.chunk;
  // An LF ends a line and never parts a CR from its LF.
  const void* lf = std::memchr(text.data() + cut, '\n', text.size() - cut);
  const std::size_t to =
      lf == nullptr ? text.size()
                    : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  if (to - cut <= sizes.long_line) return to;
  // The line across the cut is long: the chunk ends before it, or is that line alone.
  if (const std::size_t last = FindLastLineEnd(text, from, cut); last != cut) return last + 1;
  // The chunk is that line alone, to its own end, which may be a CR: what follows a line
  // ended by CR alone must not ride along in its chunk, or the chunk is copied whole.
  return NextLine(text, FindLineEnd(text, cut));
}

// `chunk` without its break when it is a single line longer than `sizes.long_line`, or
// nothing.
std::optional<std::string_view> LongLine(std::string_view chunk, const Sizes& sizes) {
  if (chunk.size() <= sizes.long_line) return std::nullopt;
  const std::size_t end = FindLineEnd(chunk, 0);
  // Lines ended by CR alone are short ones: a chunk as it is.
  if (NextLine(chunk, end) != chunk.size()) return std::nullopt;
  return chunk.substr(0, end);
}

}  // namespace

std::string_view CompressChunk(std::string_view chunk, std::vector<char>& buffer) {
  if (buffer.size() < JoinedRoom(chunk.size())) buffer.resize(JoinedRoom(chunk.size()));
  return {buffer.data(), CleanAndJoinLines(chunk, buffer.data(), true)};
}

namespace {

std::uint64_t Compress(std::string_view text, WorkerPool& pool,
                       const std::function<void(std::string_view)>& write,
                       const AfterChunk* after_chunk, const Sizes& sizes) {
  std::uint64_t written = 0;
  // Turns a chunk's text, each line behind a blank, into the page's: the first line of all
  // comes behind the marker instead.
  const auto put = [&](std::string_view joined) {
    if (joined.empty()) return;
    if (written == 0) {
      write(JoinPrefix(true));
      joined.remove_prefix(JoinPrefix(false).size());
      written += JoinPrefix(true).size();
    }
    write(joined);
    written += joined.size();
  };
  // A long line goes out as it is cleaned, behind the marker or a blank once it turns out
  // to leave anything.
  // A long line may be a whole page; it is not taken whole before it is told of.
  const auto put_long = [&](std::string_view long_line, std::uint64_t from) {
    bool opened = false;
    const std::function<void(std::string_view)> emit = [&](std::string_view bytes) {
      if (after_chunk != nullptr && opened) (*after_chunk)(from, written);
      if (!opened) {
        const std::string_view prefix = JoinPrefix(written == 0);
        write(prefix);
        written += prefix.size();
        opened = true;
      }
      write(bytes);
      written += bytes.size();
    };
    CleanLongLine(long_line, sizes.chunk, emit);
  };

  // Only the pool's threads that are idle now clean chunks; with none, this thread does it all.
  std::vector<std::size_t> cuts;
  WorkerPool::Crew crew;
  if (pool.threads() > 1 && text.size() >= sizes.threads_from) {
    cuts = {0};
    while (cuts.back() < text.size()) cuts.push_back(ChunkEnd(text, cuts.back(), sizes));
    // More cleaners than this only wait on the writer; each costs a chunk's buffer.
    constexpr std::size_t kMostWorkers = 8;
    crew = pool.Reserve(std::min(kMostWorkers, cuts.size() - 1));
  }
  if (crew.size() == 0) {
    // Reused by each thread from page to page: a site's pages would otherwise each take a
    // fresh megabyte, and the allocator keeps what it once gave.
    thread_local std::vector<char> buffer;
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t to = ChunkEnd(text, from, sizes);
      const std::string_view chunk = text.substr(from, to - from);
      if (const std::optional<std::string_view> long_line = LongLine(chunk, sizes)) {
        put_long(*long_line, from);
      } else {
        put(CompressChunk(chunk, buffer));
      }
      from = to;
      if (after_chunk != nullptr) (*after_chunk)(to, written);
    }
    if (buffer.size() > kReusedBuffer) std::vector<char>().swap(buffer);
  } else {
    const std::size_t chunks = cuts.size() - 1;
    const unsigned workers = crew.size();
    // Chunks in flight: every worker busy while the writer writes one and waits on the next.
    const std::size_t in_flight = workers + 2;
    struct Slot {
      std::vector<char> buffer;
      std::string_view joined;
      std::optional<std::string_view> long_line;
      bool ready = false;
    };
    std::vector<Slot> slots(in_flight);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next_chunk = 0, next_to_write = 0;
    bool failed = false;
    const auto work = [&] {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] {
          return failed || next_chunk == chunks || next_chunk < next_to_write + in_flight;
        });
        if (failed || next_chunk == chunks) return;
        const std::size_t k = next_chunk++;
        Slot& slot = slots[k % in_flight];
        lock.unlock();
        const std::string_view chunk = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
        // The writer cleans a long line itself, in its turn, as it writes it.
        slot.long_line = LongLine(chunk, sizes);
        if (!slot.long_line) {
          slot.joined = CompressChunk(chunk, slot.buffer);
        }
        lock.lock();
        slot.ready = true;
        changed.notify_all();
      }
    };
    crew.Start([&](unsigned) {
      try {
        work();
      } catch (...) {
        // The writer waits for this chunk: it learns of the failure from the crew.
        {
          const std::lock_guard lock(mutex);
          failed = true;
        }
        changed.notify_all();
        throw;
      }
    });
    try {
      for (; next_to_write < chunks;) {
        Slot* slot;
        {
          std::unique_lock lock(mutex);
          slot = &slots[next_to_write % in_flight];
          changed.wait(lock, [&] { return slot->ready || failed; });
          if (!slot->ready) break;
        }
        if (slot->long_line) {
          put_long(*slot->long_line, cuts[next_to_write]);
        } else {
          put(slot->joined);
        }
        {
          const std::lock_guard lock(mutex);
          slot->ready = false;
          ++next_to_write;
          changed.notify_all();
        }
        if (after_chunk != nullptr) (*after_chunk)(cuts[next_to_write], written);
      }
    } catch (...) {
      {
        const std::lock_guard lock(mutex);
        failed = true;
      }
      changed.notify_all();
      try {
        crew.Wait();
      } catch (...) {  // the writer's own failure is the one told
      }
      throw;
    }
    crew.Wait();
  }
  return written;
}

}  // namespace

std::uint64_t CompressText(std::string_view text, WorkerPool& pool,
                           const std::function<void(std::string_view)>& write,
                           const AfterChunk* after_chunk) {
  return Compress(text, pool, write, after_chunk, Sizes());
}

std::uint64_t CompressText(std::string_view text, unsigned threads,
                           const std::function<void(std::string_view)>& write,
                           const AfterChunk* after_chunk) {
  WorkerPool pool(threads);
  return CompressText(text, pool, write, after_chunk);
}

std::uint64_t CompressTextInChunksOf(std::size_t chunk, std::string_view text, unsigned threads,
                                     const std::function<void(std::string_view)>& write,
                                     const AfterChunk* after_chunk) {
  WorkerPool pool(threads);
  return Compress(text, pool, write, after_chunk, Sizes{chunk, 4 * chunk, 4 * chunk});
}

}  // namespace tarvik
