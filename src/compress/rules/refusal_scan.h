#pragma once

#include <cstddef>
#include <string_view>

#include "budgets.h"
#include "worker_pool.h"

namespace tarvik {

// Found anywhere in a page, it marks a page that another tool has encrypted.
inline constexpr std::string_view kRavelcodeMark = "startit()";

// Which of the two literals that make a run refuse a page stand anywhere in its bytes.
// Neither holds a line break, so finding them in the raw bytes is finding them on a line.
struct RefusalMarks {
  bool ravelcoded = false;  // "startit()": another tool has encrypted the page
  bool compressed = false;  // "<!--QOR-->": the page was compressed before

  bool operator==(const RefusalMarks&) const = default;
};

// Both answers in one pass over `page`, compared byte for byte and case-sensitively.
//   ScanRefusalMarks("<p>startit()</p>") == RefusalMarks{.ravelcoded = true}
RefusalMarks ScanRefusalMarks(std::string_view page);

// ScanRefusalMarks split into as many parts as `pool` has threads for a page of
// kShareFrom bytes or more, scanned by the caller's thread and the pool's idle ones;
// the parts overlap, so a literal across a split is found. The threads stop as soon as both
// literals are found; otherwise every byte of the page has been read, which for a freshly
// mapped file brings it in on all threads at once. Throws ThreadError when a thread cannot
// be started, and what a thread of the pool threw.
RefusalMarks ScanRefusalMarks(std::string_view page, WorkerPool& pool);

}  // namespace tarvik
