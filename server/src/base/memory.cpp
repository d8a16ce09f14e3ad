/*
 * Fixes glibc's mmap threshold, which also stops it from adjusting itself, and trims free heap
 * pages on request.
 */
#include "base/memory.h"

#include <malloc.h>

namespace base {

void useReturnableAllocations() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
}

void releaseFreeMemory() {
  ::malloc_trim(0);
}

}  // namespace base
