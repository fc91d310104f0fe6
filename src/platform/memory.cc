#include "platform/memory.h"

#include <malloc.h>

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

}  // namespace karvel::platform
