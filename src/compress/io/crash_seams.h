#pragma once

#include <string_view>

namespace tarvik::seams {

// The crash test's own build of qor (TARVIK_CRASH_SEAMS) leaves out the flush that the
// environment variable TARVIK_CRASH_TEST_SKIP_FLUSH names, to show that the test finds the
// crash that then loses a page. Every other build flushes, and reads no variable for it.
#ifdef TARVIK_CRASH_SEAMS
bool SkipsFlush(std::string_view site);
#else
constexpr bool SkipsFlush(std::string_view) { return false; }
#endif

}  // namespace tarvik::seams
