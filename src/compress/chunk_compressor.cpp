#include "chunk_compressor.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "line_compressor.h"
#include "worker_pool.h"

namespace tarvik {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Below this, one thread does it all: starting threads would cost more than they save.
constexpr std::size_t kThreadsFromBytes = std::size_t{4} << 20;
// Room in front of a chunk's copy for the blank before its first line, and behind it for
// vector loads that run past the last line.
constexpr std::size_t kFront = 16;
constexpr std::size_t kBack = 64;

// The first CR or LF in [from, end), or end. Lines are short, so a call of memchr per line
// and kind of break would cost more than the scan itself; this looks at 16 bytes at a time
// inline, reading at most 15 bytes past `end`, which the buffer's room behind allows.
inline const char* FindBreak(const char* from, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (const char* p = from; p < end; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
    if (mask != 0) return std::min(p + __builtin_ctz(static_cast<unsigned>(mask)), end);
  }
  return end;
#else
  const char* p = from;
  while (p < end && *p != '\n' && *p != '\r') ++p;
  return p;
#endif
}

// Whether [from, end) holds a CR or LF: one pass over a long line instead of one per kind of
// break, reading nothing past `end`.
bool HasBreak(const char* from, const char* end) {
  const char* p = from;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; end - p >= 64; p += 64) {
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      any = _mm_or_si128(any, _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
    }
    if (_mm_movemask_epi8(any) != 0) return true;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\n' || *p == '\r') return true;
  }
  return false;
}

const char* Find(const char* from, const char* end, char c) {
  if (from >= end) return nullptr;
  return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

// The sizes the text is cut by; tests make them small.
struct Sizes {
  std::size_t chunk = kChunkBytes;
  std::size_t threads_from = kThreadsFromBytes;
  // A line longer than this is cleaned as it is read rather than copied into a chunk.
  std::size_t long_line = 4 * kChunkBytes;
};

const char* FindLast(const char* from, const char* end, char c) {
  if (from >= end) return nullptr;
  return static_cast<const char*>(::memrchr(from, c, static_cast<std::size_t>(end - from)));
}

// Where the chunk that starts at `from` ends: after the first LF at least a chunk's size
// further on, or at the end of the text. A chunk thus ends at a line end, and a CR LF is
// never cut. A line too long for a chunk gets a chunk of its own, ended by its own break.
std::size_t ChunkEnd(std::string_view text, std::size_t from, const Sizes& sizes) {
  if (text.size() - from <= sizes.chunk) return text.size();
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* const cut = base + from + sizes.chunk;
  const char* lf = Find(cut, end, '\n');
  const std::size_t to = lf == nullptr ? text.size() : static_cast<std::size_t>(lf - base) + 1;
  if (to - (from + sizes.chunk) <= sizes.long_line) return to;
  // The line across the cut is long: the chunk ends before it, or is that line alone.
  const char* last_lf = FindLast(base + from, cut, '\n');
  const char* last_cr = FindLast(base + from, cut, '\r');
  const char* last = std::max(last_lf != nullptr ? last_lf : base + from - 1,
                              last_cr != nullptr ? last_cr : base + from - 1);
  const std::size_t line_start = static_cast<std::size_t>(last + 1 - base);
  if (line_start > from) return line_start;
  // The chunk is that line alone, to its own end, which may be a CR: what follows a line
  // ended by CR alone must not ride along in its chunk, or the chunk is copied whole.
  const char* first_lf = Find(cut, end, '\n');
  const char* first_cr = Find(cut, end, '\r');
  const char* stop =
      std::min(first_lf != nullptr ? first_lf : end, first_cr != nullptr ? first_cr : end);
  if (stop == end) return text.size();
  return static_cast<std::size_t>(stop - base) +
         (stop[0] == '\r' && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
}

// `chunk` without its break when it is a single line longer than `sizes.long_line`, or
// nothing.
std::optional<std::string_view> LongLine(std::string_view chunk, const Sizes& sizes) {
  if (chunk.size() <= sizes.long_line) return std::nullopt;
  std::string_view line = chunk;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const char* const end = line.data() + line.size();
  if (HasBreak(line.data(), end)) {
    return std::nullopt;  // lines ended by CR alone: short ones, a chunk as it is
  }
  return line;
}

}  // namespace

std::string_view CompressChunk(std::string_view chunk, std::vector<char>& buffer,
                               std::vector<std::uint32_t>* shares) {
  if (shares == nullptr) {
    // Nobody counts lines: the vector kernel cleans and joins the chunk in one pass, out of
    // place, with the same rules.
    if (buffer.size() < JoinedRoom(chunk.size())) buffer.resize(JoinedRoom(chunk.size()));
    return {buffer.data(), CleanAndJoinLines(chunk, buffer.data(), true)};
  }
  if (buffer.size() < kFront + chunk.size() + kBack) buffer.resize(kFront + chunk.size() + kBack);
  char* const block = buffer.data();
  std::memcpy(block + kFront, chunk.data(), chunk.size());
  const char* const end = block + kFront + chunk.size();
  // Every line joined so far took at most its own bytes and one byte of its break, and the
  // first has the byte in front of the chunk for its blank, so the text written so far ends
  // before the next line begins and every copy runs forwards.
  char* out = block + kFront - 1;
  char* const start = out;
  for (char* p = block + kFront; p < end;) {
    const char* stop = FindBreak(p, end);
    const char* next =
        stop == end ? end : stop + (stop[0] == '\r' && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
    const std::string_view cleaned = CleanLineInPlace(p, static_cast<std::size_t>(stop - p));
    if (!cleaned.empty()) {
      const std::string_view blank = JoinPrefix(false);
      blank.copy(out, blank.size());
      out += blank.size();
      std::memmove(out, cleaned.data(), cleaned.size());
      out += cleaned.size();
    }
    if (shares != nullptr) {
      shares->push_back(cleaned.empty() ? 0u : static_cast<std::uint32_t>(cleaned.size() + 1));
    }
    p = const_cast<char*>(next);
  }
  return {start, static_cast<std::size_t>(out - start)};
}

namespace {

std::uint64_t Compress(std::string_view text, WorkerPool& pool,
                       const std::function<void(std::string_view)>& write,
                       const BeforeLine* before_line, const AfterChunk* after_chunk,
                       const Sizes& sizes) {
  std::uint64_t written = 0;
  std::size_t line = 0;
  // Turns a chunk's text, each line behind a blank, into the page's: the first line of all
  // comes behind the marker instead.
  const auto put = [&](std::string_view joined, const std::vector<std::uint32_t>& shares) {
    if (before_line != nullptr) {
      std::uint64_t so_far = written;
      for (std::uint32_t share : shares) {
        (*before_line)(line++, so_far);
        if (share != 0) so_far += so_far == 0 ? JoinPrefix(true).size() + share - 1 : share;
      }
    }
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
    if (before_line != nullptr) (*before_line)(line++, written);
    bool opened = false;
    const std::function<void(std::string_view)> emit = [&](std::string_view piece) {
      if (after_chunk != nullptr && opened) (*after_chunk)(from, written);
      if (!opened) {
        const std::string_view prefix = JoinPrefix(written == 0);
        write(prefix);
        written += prefix.size();
        opened = true;
      }
      write(piece);
      written += piece.size();
    };
    CleanLongLine(long_line, sizes.chunk, emit);
  };

  std::vector<std::uint32_t> shares;
  std::vector<std::uint32_t>* const wanted_shares = before_line != nullptr ? &shares : nullptr;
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
    // Kept by each thread from page to page: a site's pages would otherwise each take a
    // fresh megabyte, and the allocator keeps what it once gave.
    thread_local std::vector<char> buffer;
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t to = ChunkEnd(text, from, sizes);
      const std::string_view chunk = text.substr(from, to - from);
      if (const std::optional<std::string_view> long_line = LongLine(chunk, sizes)) {
        put_long(*long_line, from);
      } else {
        shares.clear();
        put(CompressChunk(chunk, buffer, wanted_shares), shares);
      }
      from = to;
      if (after_chunk != nullptr) (*after_chunk)(to, written);
    }
  } else {
    const std::size_t chunks = cuts.size() - 1;
    const unsigned workers = crew.size();
    // Chunks in flight: every worker busy while the writer writes one and waits on the next.
    const std::size_t window = workers + 2;
    struct Slot {
      std::vector<char> buffer;
      std::vector<std::uint32_t> shares;
      std::string_view joined;
      std::optional<std::string_view> long_line;
      bool ready = false;
    };
    std::vector<Slot> slots(window);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next_chunk = 0, next_to_write = 0;
    bool failed = false;
    const auto work = [&] {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] {
          return failed || next_chunk == chunks || next_chunk < next_to_write + window;
        });
        if (failed || next_chunk == chunks) return;
        const std::size_t k = next_chunk++;
        Slot& slot = slots[k % window];
        lock.unlock();
        slot.shares.clear();
        const std::string_view chunk = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
        // The writer cleans a long line itself, in its turn, as it writes it.
        slot.long_line = LongLine(chunk, sizes);
        if (!slot.long_line) {
          slot.joined =
              CompressChunk(chunk, slot.buffer, before_line != nullptr ? &slot.shares : nullptr);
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
          slot = &slots[next_to_write % window];
          changed.wait(lock, [&] { return slot->ready || failed; });
          if (!slot->ready) break;
        }
        if (slot->long_line) {
          put_long(*slot->long_line, cuts[next_to_write]);
        } else {
          put(slot->joined, slot->shares);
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
  if (before_line != nullptr) (*before_line)(line, written);
  return written;
}

}  // namespace

std::uint64_t CompressText(std::string_view text, WorkerPool& pool,
                           const std::function<void(std::string_view)>& write,
                           const BeforeLine* before_line, const AfterChunk* after_chunk) {
  return Compress(text, pool, write, before_line, after_chunk, Sizes());
}

std::uint64_t CompressText(std::string_view text, unsigned threads,
                           const std::function<void(std::string_view)>& write,
                           const BeforeLine* before_line, const AfterChunk* after_chunk) {
  WorkerPool pool(threads);
  return CompressText(text, pool, write, before_line, after_chunk);
}

std::uint64_t CompressTextInChunksOf(std::size_t chunk, std::string_view text, unsigned threads,
                                     const std::function<void(std::string_view)>& write,
                                     const BeforeLine* before_line, const AfterChunk* after_chunk) {
  WorkerPool pool(threads);
  return Compress(text, pool, write, before_line, after_chunk, Sizes{chunk, 4 * chunk, 4 * chunk});
}

}  // namespace tarvik
