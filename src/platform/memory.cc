#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

namespace karvel::platform {
namespace {

// glibc keeps one size word in front of every block it hands out.
constexpr size_t kBlockHeader = sizeof(size_t);

}  // namespace

void* AllocateBlock(size_t size) { return std::malloc(size); }

void FreeBlock(void* block) noexcept { std::free(block); }

size_t BlockFootprint(const void* block) noexcept {
  return malloc_usable_size(const_cast<void*>(block)) + kBlockHeader;
}

void KeepAllocatorCompact() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSystemBlockSize));
}

void ReturnFreeMemory() { malloc_trim(0); }

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace karvel::platform
