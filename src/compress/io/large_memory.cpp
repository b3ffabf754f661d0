#include "large_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace tarvik {

void PreferHugePages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last <= first) return;
#ifdef MADV_HUGEPAGE
  // A system without huge pages refuses the advice, and the memory works as it is.
  static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#endif
}

void GiveLargeBlocksBack() {
#ifdef M_MMAP_THRESHOLD
  // A bound that is set stays where it is set.
  static_cast<void>(::mallopt(M_MMAP_THRESHOLD, 128 << 10));
#endif
}

}  // namespace tarvik
