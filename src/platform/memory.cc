#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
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

void KeepAllocatorCompact() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSystemBlockSize)); }

void ReturnFreeMemory() { malloc_trim(0); }

// Twice the size is mapped so that an aligned region lies inside; the
// unaligned ends go back at once.
void* MapAlignedRegion(size_t size) noexcept {
  void* mapped = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(mapped);
  const size_t lead = (size - reinterpret_cast<uintptr_t>(start) % size) % size;
  char* const aligned = start + lead;
  if (lead != 0) munmap(start, lead);
  munmap(aligned + size, size - lead);
  return aligned;
}

void ReleasePages(void* start, size_t size) noexcept { madvise(start, size, MADV_DONTNEED); }

void* MapPages(size_t size) noexcept {
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

void UnmapPages(void* start, size_t size) noexcept { munmap(start, size); }

// 4096 if the system will not say: the smallest page of any system karvel
// runs on, so that sizes rounded to it stay whole pages.
size_t PageBytes() {
  static const size_t bytes = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return bytes;
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return 0;
  return static_cast<uint64_t>(pages) * PageBytes();
}

}  // namespace karvel::platform
