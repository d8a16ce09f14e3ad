// Handing freed memory back to the operating system.
//
// The C library's allocator keeps what a burst of large requests freed: large
// blocks move its mmap threshold up, so later ones come from its heaps, and freed
// heap pages stay with the process. useReturnableAllocations() fixes the threshold,
// so that every block of kMmapThreshold bytes or more is mapped on its own and
// returned when freed; releaseFreeMemory() returns the free pages of every heap.
#pragma once

#include <cstddef>

namespace base {

inline constexpr size_t kMmapThreshold = 256 * 1024;

// Call once at start-up, before other threads run.
void useReturnableAllocations();
// Takes some milliseconds with a large heap: not for a network thread.
void releaseFreeMemory();

}  // namespace base
