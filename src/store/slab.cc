#include "store/slab.h"

#include <array>
#include <new>

#include "platform/locks.h"
#include "platform/memory.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace karvel::store::detail {
namespace {

constexpr size_t kPageBytes = size_t{64} * 1024;
constexpr size_t kChunkBytes = size_t{64} * 1024 * 1024;
constexpr size_t kPagesPerChunk = kChunkBytes / kPageBytes;
constexpr size_t kHeaderBytes = 64;
constexpr size_t kGrain = 8;
// A block holds at least this many slots (the largest classes' blocks span
// several pages), so that a class's one block with room wastes little.
constexpr size_t kSlotsPerBlock = 8;
constexpr size_t kMostPages = (kSlotsPerBlock * kLargestSlot + kHeaderBytes + kPageBytes - 1) / kPageBytes;

constexpr size_t NextClassSize(size_t size) { return size + kGrain; }

constexpr size_t kClassCount = [] {
  size_t count = 1;
  for (size_t size = 16; size < kLargestSlot; size = NextClassSize(size)) ++count;
  return count;
}();

using ClassSizes = std::array<uint32_t, kClassCount>;
constexpr ClassSizes kClassSizes = [] {
  ClassSizes sizes{};
  size_t size = 16;
  for (size_t i = 0; i + 1 < kClassCount; ++i, size = NextClassSize(size)) sizes[i] = static_cast<uint32_t>(size);
  sizes[kClassCount - 1] = static_cast<uint32_t>(kLargestSlot);
  return sizes;
}();

// The class of each size in grains, so that finding one costs a load.
using ClassOfGrains = std::array<uint16_t, kLargestSlot / kGrain + 1>;
constexpr ClassOfGrains kClassOfGrains = [] {
  ClassOfGrains table{};
  size_t cls = 0;
  for (size_t grains = 0; grains < table.size(); ++grains) {
    while (kClassSizes[cls] < grains * kGrain) ++cls;
    table[grains] = static_cast<uint16_t>(cls);
  }
  return table;
}();

constexpr size_t PagesOfClass(size_t cls) {
  const size_t pages = (kSlotsPerBlock * kClassSizes[cls] + kHeaderBytes + kPageBytes - 1) / kPageBytes;
  return pages < 1 ? 1 : pages;
}

constexpr size_t SlotsOfClass(size_t cls) { return (PagesOfClass(cls) * kPageBytes - kHeaderBytes) / kClassSizes[cls]; }

// At the start of every block. Free slots are chained through their first
// word; slots never handed out lie past `carved`, untouched.
struct Block {
  Block* prev;
  Block* next;
  void* free;
  uint32_t used;
  uint32_t carved;
  uint32_t capacity;
  uint32_t slot_size;
  uint16_t cls;
  uint16_t pages;
  bool has_room;  // on its class's list of blocks with room
};
static_assert(sizeof(Block) <= kHeaderBytes);

// The first page of every chunk: which block each page belongs to, and the
// chains of free blocks through their first pages.
struct ChunkMap {
  std::array<Block*, kPagesPerChunk> owner;
  std::array<void*, kPagesPerChunk> next_free;
};
static_assert(sizeof(ChunkMap) <= kPageBytes);

struct ClassPool {
  platform::Mutex mutex;
  Block* with_room GUARDED_BY(mutex) = nullptr;
  uint64_t blocks GUARDED_BY(mutex) = 0;
  uint64_t used_slots GUARDED_BY(mutex) = 0;
};

// Where blocks come from: free blocks of each page count first, then the
// pages the newest chunk has not handed out yet, then a new chunk.
struct PageSupply {
  platform::Mutex mutex;
  std::array<void*, kMostPages + 1> free_blocks GUARDED_BY(mutex) = {};
  unsigned char* chunk GUARDED_BY(mutex) = nullptr;
  size_t next_page GUARDED_BY(mutex) = kPagesPerChunk;
};

struct Slabs {
  std::array<ClassPool, kClassCount> classes;
  PageSupply supply;
};

Slabs& TheSlabs() {
  static auto* const slabs = new Slabs();
  return *slabs;
}

ChunkMap& ChunkOf(const void* address) {
  const char* const byte = static_cast<const char*>(address);
  return *reinterpret_cast<ChunkMap*>(const_cast<char*>(byte - reinterpret_cast<uintptr_t>(byte) % kChunkBytes));
}

size_t PageOf(const void* address) { return (reinterpret_cast<uintptr_t>(address) & (kChunkBytes - 1)) / kPageBytes; }

Block* BlockOf(const void* slot) { return ChunkOf(slot).owner[PageOf(slot)]; }

unsigned char* FirstSlot(Block* block) { return reinterpret_cast<unsigned char*>(block) + kHeaderBytes; }

void* TakePages(PageSupply& supply, size_t pages) REQUIRES(supply.mutex) {
  if (void* block = supply.free_blocks[pages]) {
    supply.free_blocks[pages] = ChunkOf(block).next_free[PageOf(block)];
    return block;
  }
  if (supply.next_page + pages > kPagesPerChunk) {
    void* chunk = platform::MapAlignedRegion(kChunkBytes);
    if (chunk == nullptr) return nullptr;
    supply.chunk = static_cast<unsigned char*>(chunk);
    supply.next_page = 1;
  }
  void* block = supply.chunk + supply.next_page * kPageBytes;
  supply.next_page += pages;
  return block;
}

Block* MakeBlock(size_t cls) {
  const size_t pages = PagesOfClass(cls);
  PageSupply& supply = TheSlabs().supply;
  platform::MutexLock lock(supply.mutex);
  void* memory = TakePages(supply, pages);
  if (memory == nullptr) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(memory, pages * kPageBytes);
  auto* block = new (memory) Block{};
  block->slot_size = kClassSizes[cls];
  block->capacity = static_cast<uint32_t>(SlotsOfClass(cls));
  block->cls = static_cast<uint16_t>(cls);
  block->pages = static_cast<uint16_t>(pages);
  ChunkMap& map = ChunkOf(block);
  for (size_t page = PageOf(block); page < PageOf(block) + pages; ++page) map.owner[page] = block;
  ASAN_POISON_MEMORY_REGION(FirstSlot(block), pages * kPageBytes - kHeaderBytes);
  return block;
}

void DropBlock(Block* block) {
  const size_t pages = block->pages;
  platform::ReleasePages(block, pages * kPageBytes);
  PageSupply& supply = TheSlabs().supply;
  platform::MutexLock lock(supply.mutex);
  ChunkOf(block).next_free[PageOf(block)] = supply.free_blocks[pages];
  supply.free_blocks[pages] = block;
}

void AddWithRoom(ClassPool& pool, Block* block) REQUIRES(pool.mutex) {
  block->prev = nullptr;
  block->next = pool.with_room;
  if (pool.with_room != nullptr) pool.with_room->prev = block;
  pool.with_room = block;
  block->has_room = true;
}

void RemoveWithRoom(ClassPool& pool, Block* block) REQUIRES(pool.mutex) {
  if (block->prev != nullptr) {
    block->prev->next = block->next;
  } else {
    pool.with_room = block->next;
  }
  if (block->next != nullptr) block->next->prev = block->prev;
  block->prev = block->next = nullptr;
  block->has_room = false;
}

void* TakeSlot(Block* block) {
  unsigned char* slot = nullptr;
  if (block->free != nullptr) {
    slot = static_cast<unsigned char*>(block->free);
    ASAN_UNPOISON_MEMORY_REGION(slot, block->slot_size);
    block->free = *reinterpret_cast<void**>(slot);
  } else {
    slot = FirstSlot(block) + size_t{block->carved} * block->slot_size;
    ++block->carved;
    ASAN_UNPOISON_MEMORY_REGION(slot, block->slot_size);
  }
  ++block->used;
  return slot;
}

bool IsFull(const Block& block) { return block.free == nullptr && block.carved == block.capacity; }

}  // namespace

void* AllocateSlot(size_t size) noexcept {
  if (size > kLargestSlot) return nullptr;
  const size_t cls = kClassOfGrains[(size + kGrain - 1) / kGrain];
  ClassPool& pool = TheSlabs().classes[cls];
  platform::MutexLock lock(pool.mutex);
  if (pool.with_room == nullptr) {
    Block* block = MakeBlock(cls);
    if (block == nullptr) return nullptr;
    ++pool.blocks;
    AddWithRoom(pool, block);
  }
  Block* block = pool.with_room;
  void* slot = TakeSlot(block);
  ++pool.used_slots;
  if (IsFull(*block)) RemoveWithRoom(pool, block);
  return slot;
}

// A block emptied is dropped unless its class would be left without room:
// a class that empties and fills again would otherwise make and drop a
// block each time.
void FreeSlot(void* slot) noexcept {
  Block* block = BlockOf(slot);
  ClassPool& pool = TheSlabs().classes[block->cls];
  bool drop = false;
  {
    platform::MutexLock lock(pool.mutex);
    *static_cast<void**>(slot) = block->free;
    block->free = slot;
    ASAN_POISON_MEMORY_REGION(slot, block->slot_size);
    --block->used;
    --pool.used_slots;
    if (!block->has_room) AddWithRoom(pool, block);
    if (block->used == 0 && (pool.with_room != block || block->next != nullptr)) {
      RemoveWithRoom(pool, block);
      --pool.blocks;
      drop = true;
    }
  }
  if (drop) DropBlock(block);
}

size_t SlotSize(const void* slot) noexcept { return BlockOf(slot)->slot_size; }

std::vector<SlabClassFigures> SlabFigures() {
  std::vector<SlabClassFigures> figures;
  for (size_t cls = 0; cls < kClassCount; ++cls) {
    ClassPool& pool = TheSlabs().classes[cls];
    SlabClassFigures figure;
    figure.slot_size = kClassSizes[cls];
    figure.slots_per_block = SlotsOfClass(cls);
    {
      platform::MutexLock lock(pool.mutex);
      figure.blocks = pool.blocks;
      figure.used_slots = pool.used_slots;
    }
    if (figure.blocks != 0) figures.push_back(figure);
  }
  return figures;
}

}  // namespace karvel::store::detail
