// Guarded placement of the buffer a caller allocates for a reply (see
// GuardHeap.cpp): the block ends where committed memory ends, and the page
// after it is inaccessible.
#pragma once

#include <windows.h>

namespace vmix {

// The calling thread's next allocation of exactly `bytes` bytes is placed
// guarded (sizes above 16 MB are not).
void GuardNextAllocation(SIZE_T bytes);
// Drops an armed placement of the calling thread.
void DisarmGuard();
// Guarded blocks placed since the module loaded.
ULONG GuardedAllocations();
// The allocation behind the module's operator new and delete.
void* Allocate(SIZE_T bytes);
void Free(void* block);
// Whether `address` lies in the inaccessible page after a live guarded block.
bool IsGuardPage(const void* address);

} // namespace vmix
