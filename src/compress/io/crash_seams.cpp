/*
 * Matches a flush site's whole name against one environment value.
 */
#include "crash_seams.h"

#ifdef TARVIK_CRASH_SEAMS

#include <cstdlib>

namespace tarvik::seams {

bool SkipsFlush(std::string_view site) {
  // Looked up only once, at the first call.
  static const char* const skipped = std::getenv("TARVIK_CRASH_TEST_SKIP_FLUSH");
  return skipped != nullptr && site == skipped;
}

}  // namespace tarvik::seams

#endif
