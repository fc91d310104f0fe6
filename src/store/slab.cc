#include "store/slab.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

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

// AddressSanitizer tracks memory in 8-byte granules while slots are only
// 4-byte aligned, so two slots may share a granule: a free slot poisons only
// the granules wholly its own, and a slot handed out unpoisons every granule
// it touches, so that a neighbour's poisoning never covers a slot in use.
constexpr size_t kSanitizerGranule = 8;
size_t GranuleOffset(const unsigned char* byte) { return reinterpret_cast<uintptr_t>(byte) % kSanitizerGranule; }
void PoisonSlot(void* slot, size_t size) {
  unsigned char* const first = static_cast<unsigned char*>(slot);
  unsigned char* const begin = first + (kSanitizerGranule - GranuleOffset(first)) % kSanitizerGranule;
  unsigned char* const end = first + size - GranuleOffset(first + size);
  if (end > begin) ASAN_POISON_MEMORY_REGION(begin, static_cast<size_t>(end - begin));
}
void UnpoisonSlot(void* slot, size_t size) {
  unsigned char* const first = static_cast<unsigned char*>(slot);
  unsigned char* const begin = first - GranuleOffset(first);
  unsigned char* const end = first + size + (kSanitizerGranule - GranuleOffset(first + size)) % kSanitizerGranule;
  ASAN_UNPOISON_MEMORY_REGION(begin, static_cast<size_t>(end - begin));
}

constexpr size_t kChunkBytes = size_t{64} * 1024 * 1024;
constexpr size_t kPagesPerChunk = kChunkBytes / kBlockPageBytes;
constexpr size_t kGrain = kSlotGrain;
// A block holds at least this many slots (the largest classes' blocks span
// several pages), so that a class's one block with room wastes little.
constexpr size_t kSlotsPerBlock = 8;
// Free slots a thread keeps per small class, and how many it takes or gives
// back at a time. Larger slots are not kept: their copy costs more than the
// class's lock, and a few kept per thread and class would add up to a large
// part of a small limit.
constexpr size_t kCachedPerClass = 16;
constexpr size_t kRefill = kCachedPerClass / 2;
// Idle block room a limited store tolerates, as a share of its limit: past
// it, blocks are drained down to half of it.
constexpr uint64_t kIdleShareDivisor = 64;

// Classes up to kLargestSmallSlot take blocks of one page.
constexpr size_t kClassCount = kSlotClassCount;

using ClassSizes = std::array<uint32_t, kClassCount>;
using ClassPages = std::array<uint16_t, kClassCount>;
struct ClassTable {
  ClassSizes sizes{};
  ClassPages pages{};
};
constexpr ClassTable kClassTable = [] {
  ClassTable table;
  size_t size = kSmallestSlot;
  for (size_t i = 0; i + 1 < kSmallClassCount; ++i, size = NextSmallClassSize(size))
    table.sizes[i] = static_cast<uint32_t>(size);
  table.sizes[kSmallClassCount - 1] = static_cast<uint32_t>(kLargestSmallSlot);
  for (size_t i = 0; i < kSmallClassCount; ++i)
    table.pages[i] = static_cast<uint16_t>(PagesFor(kSlotsPerBlock, table.sizes[i]));
  size = kLargestSmallSlot;
  for (size_t i = kSmallClassCount; i < kClassCount; ++i) {
    const LargeClass next = NextLargeClass(size);
    size = next.slot_size;
    table.sizes[i] = static_cast<uint32_t>(size);
    table.pages[i] = static_cast<uint16_t>(next.pages);
  }
  return table;
}();
constexpr const ClassSizes& kClassSizes = kClassTable.sizes;
static_assert(kClassSizes[kClassCount - 1] == kLargestSlot && kLargestSlot + kBlockHeaderBytes == kBlockPageBytes);

// The class of each small size in grains, so that finding one costs a load.
using ClassOfGrains = std::array<uint16_t, kLargestSmallSlot / kGrain + 1>;
constexpr ClassOfGrains kClassOfGrains = [] {
  ClassOfGrains table{};
  size_t cls = 0;
  for (size_t grains = 0; grains < table.size(); ++grains) {
    while (kClassSizes[cls] < grains * kGrain) ++cls;
    table[grains] = static_cast<uint16_t>(cls);
  }
  return table;
}();

size_t ClassOfSize(size_t size) {
  if (size <= kLargestSmallSlot) return kClassOfGrains[(size + kGrain - 1) / kGrain];
  const auto* const first = kClassSizes.begin() + kSmallClassCount;
  return static_cast<size_t>(std::lower_bound(first, kClassSizes.end(), size) - kClassSizes.begin());
}

constexpr size_t PagesOfClass(size_t cls) { return kClassTable.pages[cls]; }

constexpr size_t SlotsOfClass(size_t cls) {
  return (PagesOfClass(cls) * kBlockPageBytes - kBlockHeaderBytes) / kClassSizes[cls];
}

constexpr size_t kMostPages = [] {
  size_t most = 1;
  for (size_t cls = 0; cls < kClassCount; ++cls) most = std::max(most, PagesOfClass(cls));
  return most;
}();

// What a slot of the class costs: its size and its share of the block's
// header and of what is left past its last slot.
constexpr size_t CostOfClass(size_t cls) {
  return kClassSizes[cls] +
         (PagesOfClass(cls) * kBlockPageBytes - SlotsOfClass(cls) * kClassSizes[cls]) / SlotsOfClass(cls);
}

// A block's bytes as its slots count them: within a slot's cost of its
// pages.
constexpr size_t BlockBytes(size_t cls) { return SlotsOfClass(cls) * CostOfClass(cls); }

enum class BlockList : uint8_t { kNone, kWithRoom, kDraining };

// At the start of every block. Free slots are chained through their first
// word; slots never handed out lie past `carved`, untouched. A block is on
// at most one of its class's lists, through prev and next.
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
  BlockList list;
  // Set and cleared under the class's lock; read without it by frees,
  // which then take the lock.
  std::atomic<bool> draining;
};
static_assert(sizeof(Block) <= kBlockHeaderBytes);

// The first page of every chunk: which block each page belongs to, and the
// chains of free blocks through their first pages.
struct ChunkMap {
  std::array<Block*, kPagesPerChunk> owner;
  std::array<void*, kPagesPerChunk> next_free;
};
static_assert(sizeof(ChunkMap) <= kBlockPageBytes);

struct ClassPool {
  platform::Mutex mutex;
  Block* with_room GUARDED_BY(mutex) = nullptr;
  Block* draining GUARDED_BY(mutex) = nullptr;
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
  std::vector<unsigned char*> chunks GUARDED_BY(mutex);  // every chunk mapped, for the release at the end
};

// The tallies' figures, in ClassTally's order.
enum Field : size_t {
  kItems,
  kRequestedBytes,
  kHeldBytes,
  kEvicted,
  kEvictedUnfetched,
  kReclaimed,
  kExpiredUnfetched,
  kFieldCount
};
using Counts = std::array<std::array<std::atomic<int64_t>, kFieldCount>, kItemClassCount>;

struct ThreadCache;

// Each thread tallies its own in its cache; the threads without one, and
// those that ended, in `shared`. The stats sum them all under the mutex,
// which the threads take only when they start and end.
struct Tallies {
  platform::Mutex mutex;
  ThreadCache* threads GUARDED_BY(mutex) = nullptr;
  Counts shared;
};

struct Slabs {
  std::array<ClassPool, kClassCount> classes;
  PageSupply supply;
  Tallies tallies;
  // Bytes of the blocks that hold pages, of the slots handed out of them
  // (to items or to a thread's cache), and of one block of each class that
  // has blocks; changed under a class's lock, read without one.
  std::atomic<uint64_t> block_bytes{0};
  std::atomic<uint64_t> slot_bytes{0};
  std::atomic<uint64_t> room_bytes{0};
  std::atomic<bool> drain_under_way{false};
  // Raised by every drain: a thread that sees it raised gives back the free
  // slots it keeps, some of which may lie in the blocks being drained.
  std::atomic<uint64_t> drain_epoch{0};
};

Slabs& TheSlabs() {
  static auto* const slabs = new Slabs();
  return *slabs;
}

ChunkMap& ChunkOf(const void* address) {
  const char* const byte = static_cast<const char*>(address);
  return *reinterpret_cast<ChunkMap*>(const_cast<char*>(byte - reinterpret_cast<uintptr_t>(byte) % kChunkBytes));
}

size_t PageOf(const void* address) {
  return (reinterpret_cast<uintptr_t>(address) & (kChunkBytes - 1)) / kBlockPageBytes;
}

Block* BlockOf(const void* slot) { return ChunkOf(slot).owner[PageOf(slot)]; }

unsigned char* FirstSlot(Block* block) { return reinterpret_cast<unsigned char*>(block) + kBlockHeaderBytes; }

void* TakePages(PageSupply& supply, size_t pages) REQUIRES(supply.mutex) {
  if (void* block = supply.free_blocks[pages]) {
    supply.free_blocks[pages] = ChunkOf(block).next_free[PageOf(block)];
    return block;
  }
  if (supply.next_page + pages > kPagesPerChunk) {
    void* chunk = platform::MapAlignedRegion(kChunkBytes);
    if (chunk == nullptr) return nullptr;
    try {
      supply.chunks.push_back(static_cast<unsigned char*>(chunk));
    } catch (const std::bad_alloc&) {
      platform::UnmapPages(chunk, kChunkBytes);
      return nullptr;
    }
    supply.chunk = static_cast<unsigned char*>(chunk);
    supply.next_page = 1;
  }
  void* block = supply.chunk + supply.next_page * kBlockPageBytes;
  supply.next_page += pages;
  return block;
}

// The class's counts change with its block: the caller holds its lock.
void CountBlock(ClassPool& pool, size_t cls) REQUIRES(pool.mutex) {
  if (pool.blocks++ == 0) TheSlabs().room_bytes.fetch_add(BlockBytes(cls), std::memory_order_relaxed);
  TheSlabs().block_bytes.fetch_add(BlockBytes(cls), std::memory_order_relaxed);
}

void UncountBlock(ClassPool& pool, size_t cls) REQUIRES(pool.mutex) {
  if (--pool.blocks == 0) TheSlabs().room_bytes.fetch_sub(BlockBytes(cls), std::memory_order_relaxed);
  TheSlabs().block_bytes.fetch_sub(BlockBytes(cls), std::memory_order_relaxed);
}

Block* MakeBlock(size_t cls) {
  const size_t pages = PagesOfClass(cls);
  PageSupply& supply = TheSlabs().supply;
  platform::MutexLock lock(supply.mutex);
  void* memory = TakePages(supply, pages);
  if (memory == nullptr) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(memory, pages * kBlockPageBytes);
  auto* block = new (memory) Block{};
  block->slot_size = kClassSizes[cls];
  block->capacity = static_cast<uint32_t>(SlotsOfClass(cls));
  block->cls = static_cast<uint16_t>(cls);
  block->pages = static_cast<uint16_t>(pages);
  ChunkMap& map = ChunkOf(block);
  for (size_t page = PageOf(block); page < PageOf(block) + pages; ++page) map.owner[page] = block;
  ASAN_POISON_MEMORY_REGION(FirstSlot(block), pages * kBlockPageBytes - kBlockHeaderBytes);
  return block;
}

void DropBlock(Block* block) {
  const size_t pages = block->pages;
  platform::ReleasePages(block, pages * kBlockPageBytes);
  PageSupply& supply = TheSlabs().supply;
  platform::MutexLock lock(supply.mutex);
  ChunkOf(block).next_free[PageOf(block)] = supply.free_blocks[pages];
  supply.free_blocks[pages] = block;
}

Block*& HeadOf(ClassPool& pool, BlockList list) REQUIRES(pool.mutex) {
  return list == BlockList::kDraining ? pool.draining : pool.with_room;
}

void AddTo(ClassPool& pool, BlockList list, Block* block) REQUIRES(pool.mutex) {
  Block*& head = HeadOf(pool, list);
  block->prev = nullptr;
  block->next = head;
  if (head != nullptr) head->prev = block;
  head = block;
  block->list = list;
}

void RemoveFromList(ClassPool& pool, Block* block) REQUIRES(pool.mutex) {
  if (block->list == BlockList::kNone) return;
  if (block->prev != nullptr) {
    block->prev->next = block->next;
  } else {
    HeadOf(pool, block->list) = block->next;
  }
  if (block->next != nullptr) block->next->prev = block->prev;
  block->prev = block->next = nullptr;
  block->list = BlockList::kNone;
}

void* TakeSlot(Block* block) {
  unsigned char* slot = nullptr;
  if (block->free != nullptr) {
    slot = static_cast<unsigned char*>(block->free);
    UnpoisonSlot(slot, block->slot_size);
    std::memcpy(&block->free, slot, sizeof(block->free));  // slots are only 4-byte aligned
  } else {
    slot = FirstSlot(block) + size_t{block->carved} * block->slot_size;
    ++block->carved;
    UnpoisonSlot(slot, block->slot_size);
  }
  ++block->used;
  return slot;
}

bool IsFull(const Block& block) { return block.free == nullptr && block.carved == block.capacity; }

// Up to `count` slots of the class into `slots`; gives how many (fewer
// only when the system has no memory for a block).
size_t TakeSlots(size_t cls, void** slots, size_t count) {
  ClassPool& pool = TheSlabs().classes[cls];
  platform::MutexLock lock(pool.mutex);
  size_t taken = 0;
  while (taken < count) {
    if (pool.with_room == nullptr) {
      Block* block = MakeBlock(cls);
      if (block == nullptr) break;
      CountBlock(pool, cls);
      AddTo(pool, BlockList::kWithRoom, block);
    }
    Block* block = pool.with_room;
    slots[taken++] = TakeSlot(block);
    ++pool.used_slots;
    if (IsFull(*block)) RemoveFromList(pool, block);
  }
  TheSlabs().slot_bytes.fetch_add(taken * CostOfClass(cls), std::memory_order_relaxed);
  return taken;
}

// A block emptied goes unless its class would be left without room: a class
// that empties and fills again would otherwise make and drop a block each
// time. A drained block goes in any case.
bool DropsWhenEmpty(ClassPool& pool, Block* block) REQUIRES(pool.mutex) {
  if (block->list == BlockList::kDraining) return true;
  return pool.with_room != block || block->next != nullptr;
}

// The slots, all of the class, go back to their blocks; a block emptied is
// dropped as DropsWhenEmpty says.
void ReturnSlots(size_t cls, void* const* slots, size_t count) {
  assert(count <= kCachedPerClass);
  ClassPool& pool = TheSlabs().classes[cls];
  Block* dropped[kCachedPerClass] = {};  // each slot empties one block at most
  size_t drops = 0;
  {
    platform::MutexLock lock(pool.mutex);
    for (size_t i = 0; i < count; ++i) {
      void* const slot = slots[i];
      Block* block = BlockOf(slot);
      UnpoisonSlot(slot, sizeof(void*));
      std::memcpy(slot, &block->free, sizeof(block->free));
      block->free = slot;
      PoisonSlot(slot, block->slot_size);
      --block->used;
      --pool.used_slots;
      if (block->list == BlockList::kNone) AddTo(pool, BlockList::kWithRoom, block);
      if (block->used == 0 && DropsWhenEmpty(pool, block)) {
        RemoveFromList(pool, block);
        UncountBlock(pool, cls);
        dropped[drops++] = block;
      }
    }
    TheSlabs().slot_bytes.fetch_sub(count * CostOfClass(cls), std::memory_order_relaxed);
  }
  for (size_t i = 0; i < drops; ++i) DropBlock(dropped[i]);
}

// Each thread keeps a few free slots of each small class it uses, so that
// most stores and frees take no lock that other threads take too. Slots kept
// here count as used in their blocks; a thread that ends gives them back.
struct ThreadCache {
  std::array<std::array<void*, kCachedPerClass>, kSmallClassCount> slots{};
  std::array<uint8_t, kSmallClassCount> counts{};
  uint64_t drain_epoch = 0;
  // Written by this thread alone, so a plain load and store each, which
  // the stats may read at any time.
  Counts tally;
  ThreadCache* prev = nullptr;
  ThreadCache* next = nullptr;

  ThreadCache() {
    Tallies& tallies = TheSlabs().tallies;
    platform::MutexLock lock(tallies.mutex);
    next = tallies.threads;
    if (next != nullptr) next->prev = this;
    tallies.threads = this;
  }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() {
    GiveBackAll();
    Tallies& tallies = TheSlabs().tallies;
    platform::MutexLock lock(tallies.mutex);
    for (size_t cls = 0; cls < kItemClassCount; ++cls) {
      for (size_t field = 0; field < kFieldCount; ++field) {
        tallies.shared[cls][field].fetch_add(tally[cls][field].load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
      }
    }
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (tallies.threads == this) tallies.threads = next;
  }

  void Keep(size_t cls, void* slot) {
    PoisonSlot(slot, kClassSizes[cls]);
    slots[cls][counts[cls]++] = slot;
  }
  // The oldest `count` slots kept go back.
  void GiveBack(size_t cls, size_t count) {
    ReturnSlots(cls, slots[cls].data(), count);
    std::copy(slots[cls].begin() + static_cast<std::ptrdiff_t>(count), slots[cls].begin() + counts[cls],
              slots[cls].begin());
    counts[cls] = static_cast<uint8_t>(counts[cls] - count);
  }
  void GiveBackAll() {
    for (size_t cls = 0; cls < kSmallClassCount; ++cls) {
      if (counts[cls] != 0) GiveBack(cls, counts[cls]);
    }
  }
};

// The thread's cache, plain pointers so that they stay readable while the
// thread's other objects are destroyed: an item freed then, by a static
// object's destructor at exit for one, finds the cache gone.
thread_local ThreadCache* thread_cache = nullptr;
thread_local bool thread_cache_gone = false;

struct CacheOwner {
  CacheOwner() : cache(new (std::nothrow) ThreadCache()) { thread_cache = cache; }
  CacheOwner(const CacheOwner&) = delete;
  CacheOwner& operator=(const CacheOwner&) = delete;
  ~CacheOwner() {
    thread_cache = nullptr;
    thread_cache_gone = true;
    delete cache;
  }
  ThreadCache* cache;
};

// nullptr when the thread's cache cannot be allocated, or is gone: the
// thread then takes and returns each slot under the class's lock. A cache
// that a drain began after gives its slots back first.
ThreadCache* CacheOfThisThread() {
  if (thread_cache == nullptr && !thread_cache_gone) {
    thread_local const CacheOwner owner;
  }
  ThreadCache* const cache = thread_cache;
  if (cache == nullptr) return nullptr;
  const uint64_t epoch = TheSlabs().drain_epoch.load(std::memory_order_relaxed);
  if (cache->drain_epoch != epoch) {
    cache->drain_epoch = epoch;
    cache->GiveBackAll();
  }
  return cache;
}

// How full a block is, in 1/1024ths of its slots.
uint64_t FillOf(const Block& block) { return uint64_t{block.used} * 1024 / block.capacity; }

// Marks the class's blocks with room up to `fill` (its block being filled
// aside), until `bytes` of room are marked; gives the room marked.
uint64_t MarkSparse(size_t cls, uint64_t fill, uint64_t bytes) {
  ClassPool& pool = TheSlabs().classes[cls];
  platform::MutexLock lock(pool.mutex);
  uint64_t marked = 0;
  Block* block = pool.with_room == nullptr ? nullptr : pool.with_room->next;
  while (block != nullptr && marked < bytes) {
    Block* const next = block->next;
    if (FillOf(*block) <= fill) {
      RemoveFromList(pool, block);
      AddTo(pool, BlockList::kDraining, block);
      block->draining.store(true, std::memory_order_relaxed);
      marked += uint64_t{block->capacity - block->used} * CostOfClass(cls);
    }
    block = next;
  }
  return marked;
}

// The least fill at which the blocks with room (each class's first aside)
// hold `bytes` of room; 1024 and more when they hold less.
uint64_t FillToDrain(uint64_t bytes) {
  std::array<uint64_t, 1025> room_at_fill{};
  for (size_t cls = 0; cls < kClassCount; ++cls) {
    ClassPool& pool = TheSlabs().classes[cls];
    platform::MutexLock lock(pool.mutex);
    if (pool.with_room == nullptr) continue;
    for (const Block* block = pool.with_room->next; block != nullptr; block = block->next) {
      room_at_fill[FillOf(*block)] += uint64_t{block->capacity - block->used} * CostOfClass(cls);
    }
  }
  uint64_t room = 0;
  for (uint64_t fill = 0; fill < room_at_fill.size(); ++fill) {
    room += room_at_fill[fill];
    if (room >= bytes) return fill;
  }
  return room_at_fill.size();
}

// The class's blocks still marked from the last drain take slots again: a
// thread kept some of their slots, or a reply some of their items.
void EndDrainOf(size_t cls) {
  ClassPool& pool = TheSlabs().classes[cls];
  platform::MutexLock lock(pool.mutex);
  while (Block* block = pool.draining) {
    RemoveFromList(pool, block);
    block->draining.store(false, std::memory_order_relaxed);
    if (!IsFull(*block)) AddTo(pool, BlockList::kWithRoom, block);
  }
}

// Adds to the class's figure in this thread's tally, or in the shared one
// for a thread without a cache.
void Tally(ThreadCache* cache, size_t cls, Field field, int64_t delta) {
  if (cache == nullptr) {
    TheSlabs().tallies.shared[cls][field].fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  std::atomic<int64_t>& figure = cache->tally[cls][field];
  figure.store(figure.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

void TallyItem(ThreadCache* cache, size_t cls, int64_t sign, size_t requested) {
  Tally(cache, cls, kItems, sign);
  Tally(cache, cls, kRequestedBytes, sign * static_cast<int64_t>(requested));
}

// A slot of the class, from the thread's own free slots when it keeps them
// (small classes only).
void* SlotOfClass(size_t cls, ThreadCache* cache) {
  if (cls >= kSmallClassCount) cache = nullptr;
  void* slot = nullptr;
  if (cache == nullptr) return TakeSlots(cls, &slot, 1) == 1 ? slot : nullptr;
  if (cache->counts[cls] == 0) {
    void* taken[kRefill];
    const size_t count = TakeSlots(cls, taken, kRefill);
    if (count == 0) return nullptr;
    for (size_t i = 1; i < count; ++i) cache->Keep(cls, taken[i]);
    return taken[0];
  }
  slot = cache->slots[cls][--cache->counts[cls]];
  UnpoisonSlot(slot, kClassSizes[cls]);
  return slot;
}

uint64_t NotBelowZero(int64_t sum) { return sum > 0 ? static_cast<uint64_t>(sum) : 0; }

}  // namespace

void* AllocateSlot(size_t size) noexcept {
  if (size > kLargestSlot) return nullptr;
  const size_t cls = ClassOfSize(size);
  // Asked for every class, so that a thread storing only large items still
  // gives back, after a drain began, the small slots it keeps.
  ThreadCache* const cache = CacheOfThisThread();
  void* const slot = SlotOfClass(cls, cache);
  if (slot != nullptr) TallyItem(cache, cls, 1, size);
  return slot;
}

void FreeSlot(void* slot, size_t size) noexcept {
  const Block* const block = BlockOf(slot);
  const size_t cls = block->cls;
  ThreadCache* cache = CacheOfThisThread();
  TallyItem(cache, cls, -1, size);
  if (cls >= kSmallClassCount) cache = nullptr;
  if (cache == nullptr || block->draining.load(std::memory_order_relaxed)) {
    ReturnSlots(cls, &slot, 1);
    return;
  }
  if (cache->counts[cls] == kCachedPerClass) cache->GiveBack(cls, kRefill);
  cache->Keep(cls, slot);
}

size_t ClassOfSlot(const void* slot) noexcept { return BlockOf(slot)->cls; }

void CountOwnAllocation(size_t requested, size_t footprint) noexcept {
  ThreadCache* cache = CacheOfThisThread();
  TallyItem(cache, kOwnAllocationClass, 1, requested);
  Tally(cache, kOwnAllocationClass, kHeldBytes, static_cast<int64_t>(footprint));
}

void UncountOwnAllocation(size_t requested, size_t footprint) noexcept {
  ThreadCache* cache = CacheOfThisThread();
  TallyItem(cache, kOwnAllocationClass, -1, requested);
  Tally(cache, kOwnAllocationClass, kHeldBytes, -static_cast<int64_t>(footprint));
}

void CountClassRemoval(size_t cls, bool dead, bool fetched) noexcept {
  ThreadCache* cache = CacheOfThisThread();
  Tally(cache, cls, dead ? kReclaimed : kEvicted, 1);
  if (!fetched) Tally(cache, cls, dead ? kExpiredUnfetched : kEvictedUnfetched, 1);
}

std::vector<ClassTally> ClassTallies() {
  std::array<std::array<int64_t, kFieldCount>, kItemClassCount> sums{};
  {
    Tallies& tallies = TheSlabs().tallies;
    platform::MutexLock lock(tallies.mutex);
    const auto add = [&sums](const Counts& counts) {
      for (size_t cls = 0; cls < kItemClassCount; ++cls) {
        for (size_t field = 0; field < kFieldCount; ++field) {
          sums[cls][field] += counts[cls][field].load(std::memory_order_relaxed);
        }
      }
    };
    add(tallies.shared);
    for (const ThreadCache* cache = tallies.threads; cache != nullptr; cache = cache->next) add(cache->tally);
  }
  std::vector<ClassTally> result(kItemClassCount);
  for (size_t cls = 0; cls < kItemClassCount; ++cls) {
    const auto& sum = sums[cls];
    result[cls] = ClassTally{
        NotBelowZero(sum[kItems]),           NotBelowZero(sum[kRequestedBytes]),   NotBelowZero(sum[kHeldBytes]),
        NotBelowZero(sum[kEvicted]),         NotBelowZero(sum[kEvictedUnfetched]), NotBelowZero(sum[kReclaimed]),
        NotBelowZero(sum[kExpiredUnfetched])};
  }
  return result;
}

void ReturnCachedSlots() noexcept {
  if (ThreadCache* cache = CacheOfThisThread()) cache->GiveBackAll();
}

size_t SlotSize(const void* slot) noexcept { return BlockOf(slot)->slot_size; }

size_t SlotCost(const void* slot) noexcept { return CostOfClass(BlockOf(slot)->cls); }

uint64_t IdleBlockBytes() noexcept {
  const Slabs& slabs = TheSlabs();
  const uint64_t spoken_for =
      slabs.slot_bytes.load(std::memory_order_relaxed) + slabs.room_bytes.load(std::memory_order_relaxed);
  const uint64_t held = slabs.block_bytes.load(std::memory_order_relaxed);
  return held > spoken_for ? held - spoken_for : 0;
}

uint64_t BytesToDrain(uint64_t limit) noexcept {
  const uint64_t idle = IdleBlockBytes();
  const uint64_t share = limit / kIdleShareDivisor;
  return idle > share ? idle - share / 2 : 0;
}

bool SlotIsDraining(const void* slot) noexcept { return BlockOf(slot)->draining.load(std::memory_order_relaxed); }

bool StartDrain(uint64_t bytes) noexcept {
  if (bytes == 0) return false;
  Slabs& slabs = TheSlabs();
  if (slabs.drain_under_way.exchange(true, std::memory_order_acquire)) return false;
  for (size_t cls = 0; cls < kClassCount; ++cls) EndDrainOf(cls);
  const uint64_t fill = FillToDrain(bytes);
  uint64_t marked = 0;
  for (size_t cls = 0; cls < kClassCount && marked < bytes; ++cls) marked += MarkSparse(cls, fill, bytes - marked);
  if (marked == 0) {
    slabs.drain_under_way.store(false, std::memory_order_release);
    return false;
  }
  slabs.drain_epoch.fetch_add(1, std::memory_order_relaxed);
  ReturnCachedSlots();
  return true;
}

void FinishDrain() noexcept { TheSlabs().drain_under_way.store(false, std::memory_order_release); }

std::vector<SlabClassFigures> SlabFigures() {
  std::vector<SlabClassFigures> figures;
  for (size_t cls = 0; cls < kClassCount; ++cls) {
    ClassPool& pool = TheSlabs().classes[cls];
    SlabClassFigures figure;
    figure.cls = static_cast<uint32_t>(cls);
    figure.slot_size = kClassSizes[cls];
    figure.slots_per_block = SlotsOfClass(cls);
    figure.block_bytes = PagesOfClass(cls) * kBlockPageBytes;
    {
      platform::MutexLock lock(pool.mutex);
      figure.blocks = pool.blocks;
      figure.used_slots = pool.used_slots;
      for (const Block* block = pool.with_room; block != nullptr; block = block->next) {
        figure.uncarved_slots += block->capacity - block->carved;
      }
    }
    if (figure.blocks != 0) figures.push_back(figure);
  }
  return figures;
}

size_t ChunkCount() noexcept {
  PageSupply& supply = TheSlabs().supply;
  platform::MutexLock lock(supply.mutex);
  return supply.chunks.size();
}

void ReleaseChunk(size_t index) noexcept {
  PageSupply& supply = TheSlabs().supply;
  unsigned char* chunk = nullptr;
  {
    platform::MutexLock lock(supply.mutex);
    if (index >= supply.chunks.size()) return;
    chunk = supply.chunks[index];
  }
  platform::ReleasePages(chunk, kChunkBytes);
}

}  // namespace karvel::store::detail
