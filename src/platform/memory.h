// Raw memory blocks for the item store, and what each block really costs:
// the allocator's rounding and its own bookkeeping included, so that a memory
// limit counts what the process holds; and the host's memory size. Called by
// the store and the configuration reader. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karvel::platform {

void* AllocateBlock(size_t size);  // nullptr when memory is exhausted
void FreeBlock(void* block) noexcept;
// Bytes the allocator holds for a block from AllocateBlock (at least its size).
size_t BlockFootprint(const void* block) noexcept;

// Blocks above kSystemBlockSize come straight from the system and go back
// whole when freed, so that what they cost is exact and never stays in an
// allocator's pool; smaller blocks keep the allocator's per-thread pools.
// Takes effect for the blocks allocated after it. The size is a 64 KiB page
// less the header of one of the store's blocks (store/slab), whose largest
// slots take it exactly.
inline constexpr size_t kSystemBlockSize = size_t{64} * 1024 - 64;
void KeepAllocatorCompact();

// Gives the pages of freed blocks back to the system: the allocator keeps
// them otherwise, and a process that freed much would stay at its peak.
// Takes each pool's lock while it walks that pool's free blocks.
void ReturnFreeMemory();

// A region of `size` bytes (a power of two, a multiple of the page size)
// aligned to its own size, straight from the system: its pages cost memory
// only once touched. nullptr when the system has none.
void* MapAlignedRegion(size_t size) noexcept;
// The pages of [start, start + size) (page-aligned) go back to the system;
// the range stays mapped and reads as zeros when touched again.
void ReleasePages(void* start, size_t size) noexcept;

// The system's page size, read once.
size_t PageBytes();

// Whole pages (size a multiple of PageBytes()) straight from the system,
// zero-filled and in place at once, and given back whole by UnmapPages, so
// that nothing of them stays in an allocator's pool. In place, since their
// user writes them all soon: a page first read untouched maps the system's
// shared zero page, and the write after it must replace that page on every
// thread's processor. nullptr when the system has none.
void* MapPages(size_t size) noexcept;
void UnmapPages(void* start, size_t size) noexcept;

// The host's physical memory in bytes.
uint64_t PhysicalMemoryBytes();

}  // namespace karvel::platform
