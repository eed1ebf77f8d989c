// The allocation behind the vmix DLL's operator new and delete
// (GuardHeapOperators.cpp, linked into that DLL only), with one extra: a block can be
// placed at the very end of committed memory, followed by a page that is
// reserved and inaccessible, so that a read past its end faults at once.
//
// The mixer arms it when it answers a size query with reply fuzzing on:
// the next allocation of exactly that many bytes on the same thread (the
// caller's buffer for the reply) is placed so. Every other allocation goes
// to the C heap, as the runtime's own operators would.
#include "vmix/GuardHeap.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vmix {

namespace {

constexpr SIZE_T kPage = 4096;
constexpr SIZE_T kMaxGuardedBytes = 16 * 1024 * 1024;
constexpr int kMaxGuardedBlocks = 4096;

struct GuardedBlock {
    void* block;
    void* base;
};

std::atomic<DWORD> g_armedThread{0};
std::atomic<SIZE_T> g_armedBytes{0};
std::atomic<LONG> g_live{0};
std::atomic<ULONG> g_made{0};
SRWLOCK g_lock = SRWLOCK_INIT;
GuardedBlock g_blocks[kMaxGuardedBlocks];

void* AllocateGuarded(SIZE_T bytes)
{
    const SIZE_T pages = bytes == 0 ? 1 : (bytes + kPage - 1) / kPage;
    BYTE* base = static_cast<BYTE*>(
        VirtualAlloc(nullptr, (pages + 1) * kPage, MEM_RESERVE, PAGE_NOACCESS));
    if (!base)
        return nullptr;
    if (!VirtualAlloc(base, pages * kPage, MEM_COMMIT, PAGE_READWRITE)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    void* block = base + pages * kPage - bytes;
    AcquireSRWLockExclusive(&g_lock);
    int slot = -1;
    for (int i = 0; i < kMaxGuardedBlocks && slot < 0; ++i)
        if (!g_blocks[i].block)
            slot = i;
    if (slot >= 0) {
        g_blocks[slot] = {block, base};
        g_live.fetch_add(1);
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (slot < 0) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    g_made.fetch_add(1);
    return block;
}

// True (and the block released) when the block was placed by AllocateGuarded.
bool FreeGuarded(void* block)
{
    if (g_live.load(std::memory_order_relaxed) == 0)
        return false;
    void* base = nullptr;
    AcquireSRWLockExclusive(&g_lock);
    for (int i = 0; i < kMaxGuardedBlocks; ++i) {
        if (g_blocks[i].block == block) {
            base = g_blocks[i].base;
            g_blocks[i] = {nullptr, nullptr};
            g_live.fetch_sub(1);
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (!base)
        return false;
    VirtualFree(base, 0, MEM_RELEASE);
    return true;
}

} // namespace

void* Allocate(SIZE_T bytes)
{
    const DWORD armed = g_armedThread.load(std::memory_order_relaxed);
    if (armed != 0 && armed == GetCurrentThreadId() && g_armedBytes.load() == bytes) {
        g_armedThread.store(0);
        if (void* block = AllocateGuarded(bytes))
            return block;
    }
    return std::malloc(bytes ? bytes : 1);
}

void Free(void* block)
{
    if (block && !FreeGuarded(block))
        std::free(block);
}

void GuardNextAllocation(SIZE_T bytes)
{
    if (bytes > kMaxGuardedBytes) {
        g_armedThread.store(0);
        return;
    }
    g_armedBytes.store(bytes);
    g_armedThread.store(GetCurrentThreadId());
}

void DisarmGuard()
{
    if (g_armedThread.load(std::memory_order_relaxed) == GetCurrentThreadId())
        g_armedThread.store(0);
}

ULONG GuardedAllocations()
{
    return g_made.load();
}

bool IsGuardPage(const void* address)
{
    MEMORY_BASIC_INFORMATION info = {};
    if (!VirtualQuery(address, &info, sizeof(info)))
        return false;
    // The guard page is the reserved page right after a block's committed
    // pages, inside the same reservation.
    if (info.State != MEM_RESERVE)
        return false;
    AcquireSRWLockShared(&g_lock);
    bool found = false;
    for (int i = 0; i < kMaxGuardedBlocks && !found; ++i)
        found = g_blocks[i].base && g_blocks[i].base == info.AllocationBase;
    ReleaseSRWLockShared(&g_lock);
    return found;
}

} // namespace vmix
