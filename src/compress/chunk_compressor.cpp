#include "chunk_compressor.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "line_compressor.h"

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
// never cut. A line too long for a chunk gets a chunk of its own.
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
  return line_start > from ? line_start : to;
}

// `chunk` without its break when it is a single line longer than `sizes.long_line`, or
// nothing.
std::optional<std::string_view> LongLine(std::string_view chunk, const Sizes& sizes) {
  if (chunk.size() <= sizes.long_line) return std::nullopt;
  std::string_view line = chunk;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const char* const end = line.data() + line.size();
  if (Find(line.data(), end, '\n') != nullptr || Find(line.data(), end, '\r') != nullptr) {
    return std::nullopt;  // lines ended by CR alone: short ones, a chunk as it is
  }
  return line;
}

// CleanLine on a line too long to copy, read where it lies and handed on in pieces of about
// a chunk. Comments are removed from the left as CleanLine removes them: once a comment is
// gone, the bytes before it and after it close up, and a new "<!--" may form where they
// meet. Only a kept text that ends in "<", "<!" or "<!-" can begin such a comment, and once
// that one is gone too, the bytes before it may begin another; so the kept bytes that are a
// run of those three stay back until what follows them is known.
class LongLineCleaner {
 public:
  LongLineCleaner(const std::function<void(std::string_view)>& emit, std::size_t piece)
      : emit_(emit), piece_(piece) {}

  // Cleans `line` and returns the size of what it handed on.
  std::uint64_t Clean(std::string_view line) {
    std::string tail;  // kept bytes a later comment may still begin in
    std::size_t i = 0;
    for (;;) {
      // Most of the time nothing is kept back and there is no meeting place to look at.
      const std::size_t in_tail = tail.empty()
                                      ? std::string::npos
                                      : (tail + std::string(line.substr(i, 3))).find(kCommentOpen);
      if (in_tail != std::string::npos && in_tail < tail.size()) {
        // A comment opens in the kept bytes; it closes after its "<", perhaps in them too.
        const std::string near = tail + std::string(line.substr(i, 2));
        std::size_t close = near.find(kCommentClose, in_tail + 1);
        std::size_t end;  // in the line, just after the "-->"
        if (close != std::string::npos && close < tail.size()) {
          end = i + (close + kCommentClose.size() - tail.size());
        } else {
          close = line.find(kCommentClose, i);
          if (close == std::string_view::npos) break;
          end = close + kCommentClose.size();
        }
        tail.resize(in_tail);
        i = end;
        continue;
      }
      const std::size_t open = line.find(kCommentOpen, i);
      if (open == std::string_view::npos) break;
      const std::size_t close = line.find(kCommentClose, open + 1);
      if (close == std::string_view::npos) break;
      tail.append(line.substr(i, open - i));
      Settle(tail);
      i = close + kCommentClose.size();
    }
    // No comment closes any more: the rest stays as it is.
    Put(tail);
    Put(line.substr(i));
    Flush();
    return total_;
  }

 private:
  // Hands on the kept bytes that no comment can begin in any more, keeping back the run of
  // "<", "<!" and "<!-" that ends them.
  void Settle(std::string& tail) {
    std::size_t end = tail.size();
    while (end > 0) {
      if (tail[end - 1] == '<') {
        end -= 1;
      } else if (end >= 2 && tail.compare(end - 2, 2, "<!") == 0) {
        end -= 2;
      } else if (end >= 3 && tail.compare(end - 3, 3, "<!-") == 0) {
        end -= 3;
      } else {
        break;
      }
    }
    Put(std::string_view(tail).substr(0, end));
    tail.erase(0, end);
  }

  // Takes bytes after comment removal: tabs go, and blanks and control bytes at both ends.
  void Put(std::string_view text) {
    while (!text.empty()) {
      const std::size_t tab = text.find('\t');
      PutRun(text.substr(0, tab));
      if (tab == std::string_view::npos) return;
      text.remove_prefix(tab + 1);
    }
  }
  void PutRun(std::string_view run) {
    const auto kept = [](char c) { return static_cast<unsigned char>(c) > 32; };
    if (!started_) {
      std::size_t first = 0;
      while (first < run.size() && !kept(run[first])) ++first;
      run.remove_prefix(first);
      if (run.empty()) return;
      started_ = true;
    }
    std::size_t last = run.size();
    while (last > 0 && !kept(run[last - 1])) --last;
    if (last == 0) {
      held_.append(run);  // blanks that end the text so far stay back
      return;
    }
    out_.append(held_);
    held_.clear();
    out_.append(run.substr(0, last));
    held_.assign(run.substr(last));
    if (out_.size() >= piece_) Flush();
  }
  void Flush() {
    if (out_.empty()) return;
    emit_(out_);
    total_ += out_.size();
    out_.clear();
  }

  const std::function<void(std::string_view)>& emit_;
  std::size_t piece_;
  std::string out_;
  std::string held_;
  bool started_ = false;
  std::uint64_t total_ = 0;
};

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

std::uint64_t Compress(std::string_view text, unsigned threads,
                       const std::function<void(std::string_view)>& write,
                       const BeforeLine* before_line, const Sizes& sizes) {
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
  const auto put_long = [&](std::string_view long_line) {
    if (before_line != nullptr) (*before_line)(line++, written);
    bool opened = false;
    const std::function<void(std::string_view)> emit = [&](std::string_view piece) {
      if (!opened) {
        const std::string_view prefix = JoinPrefix(written == 0);
        write(prefix);
        written += prefix.size();
        opened = true;
      }
      write(piece);
      written += piece.size();
    };
    LongLineCleaner(emit, sizes.chunk).Clean(long_line);
  };

  std::vector<std::uint32_t> shares;
  std::vector<std::uint32_t>* const wanted_shares = before_line != nullptr ? &shares : nullptr;
  if (threads <= 1 || text.size() < sizes.threads_from) {
    // Kept by each thread from page to page: a site's pages would otherwise each take a
    // fresh megabyte, and the allocator keeps what it once gave.
    thread_local std::vector<char> buffer;
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t to = ChunkEnd(text, from, sizes);
      const std::string_view chunk = text.substr(from, to - from);
      if (const std::optional<std::string_view> long_line = LongLine(chunk, sizes)) {
        put_long(*long_line);
      } else {
        shares.clear();
        put(CompressChunk(chunk, buffer, wanted_shares), shares);
      }
      from = to;
    }
  } else {
    std::vector<std::size_t> cuts{0};
    while (cuts.back() < text.size()) cuts.push_back(ChunkEnd(text, cuts.back(), sizes));
    const std::size_t chunks = cuts.size() - 1;
    // More cleaners than this only wait on the writer; each costs a chunk's buffer.
    constexpr unsigned kMostWorkers = 8;
    const unsigned workers = std::min({threads, kMostWorkers, static_cast<unsigned>(chunks)});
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
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
    try {
      for (; next_to_write < chunks;) {
        Slot* slot;
        {
          std::unique_lock lock(mutex);
          slot = &slots[next_to_write % window];
          changed.wait(lock, [&] { return slot->ready; });
        }
        if (slot->long_line) {
          put_long(*slot->long_line);
        } else {
          put(slot->joined, slot->shares);
        }
        const std::lock_guard lock(mutex);
        slot->ready = false;
        ++next_to_write;
        changed.notify_all();
      }
    } catch (...) {
      {
        const std::lock_guard lock(mutex);
        failed = true;
      }
      changed.notify_all();
      for (std::thread& thread : pool) thread.join();
      throw;
    }
    for (std::thread& thread : pool) thread.join();
  }
  if (before_line != nullptr) (*before_line)(line, written);
  return written;
}

}  // namespace

std::uint64_t CompressText(std::string_view text, unsigned threads,
                           const std::function<void(std::string_view)>& write,
                           const BeforeLine* before_line) {
  return Compress(text, threads, write, before_line, Sizes());
}

std::uint64_t CompressTextInChunksOf(std::size_t chunk, std::string_view text, unsigned threads,
                                     const std::function<void(std::string_view)>& write,
                                     const BeforeLine* before_line) {
  return Compress(text, threads, write, before_line, Sizes{chunk, 4 * chunk, 4 * chunk});
}

}  // namespace tarvik
