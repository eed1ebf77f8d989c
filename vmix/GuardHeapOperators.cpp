// The vmix DLL's operator new and delete, over the allocation of
// GuardHeap.cpp that can place a reply buffer guarded. Linked into that DLL
// only: test programs that link the mixer's objects keep the runtime's
// operators (some bring their own).
#include "vmix/GuardHeap.h"

#include <new>

void* operator new(std::size_t bytes)
{
    void* block = vmix::Allocate(bytes);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void* operator new[](std::size_t bytes)
{
    void* block = vmix::Allocate(bytes);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void operator delete(void* block) noexcept
{
    vmix::Free(block);
}

void operator delete[](void* block) noexcept
{
    vmix::Free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    vmix::Free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    vmix::Free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    vmix::Free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    vmix::Free(block);
}

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    return vmix::Allocate(bytes);
}

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
{
    return vmix::Allocate(bytes);
}
