#include "store/slab.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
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
// Items are 4-byte aligned. Classes are 4 bytes apart for small slots,
// where rounding is a large share of an item (2 bytes on average instead of
// 4), and further apart for larger ones, where more classes would leave more
// blocks partly used under a memory limit than the rounding saves (sets of
// 300 to 70,000 bytes through an 8 MiB limit: 1.9 MB more resident with
// 4-byte classes all the way).
constexpr size_t kGrain = 4;
// A block holds at least this many slots (the largest classes' blocks span
// several pages), so that a class's one block with room wastes little.
constexpr size_t kSlotsPerBlock = 8;
// Free slots a thread keeps per class, and how many it takes or gives back
// at a time.
constexpr size_t kCachedPerClass = 16;
constexpr size_t kRefill = kCachedPerClass / 2;
constexpr size_t kMostPages = (kSlotsPerBlock * kLargestSlot + kHeaderBytes + kPageBytes - 1) / kPageBytes;

constexpr size_t NextClassSize(size_t size) {
  if (size < kFineSlotsEnd) return size + kGrain;
  return size + (size < kMiddleSlotsEnd ? 2 * kGrain : 4 * kGrain);
}

constexpr size_t kClassCount = [] {
  size_t count = 1;
  for (size_t size = kSmallestSlot; size < kLargestSlot; size = NextClassSize(size)) ++count;
  return count;
}();

static_assert(kClassCount == kSlotClassCount);

using ClassSizes = std::array<uint32_t, kClassCount>;
constexpr ClassSizes kClassSizes = [] {
  ClassSizes sizes{};
  size_t size = kSmallestSlot;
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
    std::memcpy(&block->free, slot, sizeof(block->free));  // slots are only 4-byte aligned
  } else {
    slot = FirstSlot(block) + size_t{block->carved} * block->slot_size;
    ++block->carved;
    ASAN_UNPOISON_MEMORY_REGION(slot, block->slot_size);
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
      ++pool.blocks;
      AddWithRoom(pool, block);
    }
    Block* block = pool.with_room;
    slots[taken++] = TakeSlot(block);
    ++pool.used_slots;
    if (IsFull(*block)) RemoveWithRoom(pool, block);
  }
  return taken;
}

// The slots, all of the class, go back to their blocks. A block emptied is
// dropped unless its class would be left without room: a class that
// empties and fills again would otherwise make and drop a block each time.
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
      ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(void*));
      std::memcpy(slot, &block->free, sizeof(block->free));
      block->free = slot;
      ASAN_POISON_MEMORY_REGION(slot, block->slot_size);
      --block->used;
      --pool.used_slots;
      if (!block->has_room) AddWithRoom(pool, block);
      if (block->used == 0 && (pool.with_room != block || block->next != nullptr)) {
        RemoveWithRoom(pool, block);
        --pool.blocks;
        dropped[drops++] = block;
      }
    }
  }
  for (size_t i = 0; i < drops; ++i) DropBlock(dropped[i]);
}

// Each thread keeps a few free slots of each class it uses, so that most
// stores and frees take no lock that other threads take too. Slots kept
// here count as used in their blocks; a thread that ends gives them back.
struct ThreadCache {
  std::array<std::array<void*, kCachedPerClass>, kClassCount> slots{};
  std::array<uint8_t, kClassCount> counts{};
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
    ASAN_POISON_MEMORY_REGION(slot, kClassSizes[cls]);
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
    for (size_t cls = 0; cls < kClassCount; ++cls) {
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
// thread then takes and returns each slot under the class's lock.
ThreadCache* CacheOfThisThread() {
  if (thread_cache == nullptr && !thread_cache_gone) {
    thread_local const CacheOwner owner;
  }
  return thread_cache;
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

void* SlotOfClass(size_t cls, ThreadCache* cache) {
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
  ASAN_UNPOISON_MEMORY_REGION(slot, kClassSizes[cls]);
  return slot;
}

uint64_t NotBelowZero(int64_t sum) { return sum > 0 ? static_cast<uint64_t>(sum) : 0; }

}  // namespace

void* AllocateSlot(size_t size) noexcept {
  if (size > kLargestSlot) return nullptr;
  const size_t cls = kClassOfGrains[(size + kGrain - 1) / kGrain];
  ThreadCache* cache = CacheOfThisThread();
  void* slot = SlotOfClass(cls, cache);
  if (slot != nullptr) TallyItem(cache, cls, 1, size);
  return slot;
}

void FreeSlot(void* slot, size_t size) noexcept {
  const size_t cls = BlockOf(slot)->cls;
  ThreadCache* cache = CacheOfThisThread();
  TallyItem(cache, cls, -1, size);
  if (cache == nullptr) {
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

std::vector<SlabClassFigures> SlabFigures() {
  std::vector<SlabClassFigures> figures;
  for (size_t cls = 0; cls < kClassCount; ++cls) {
    ClassPool& pool = TheSlabs().classes[cls];
    SlabClassFigures figure;
    figure.cls = static_cast<uint32_t>(cls);
    figure.slot_size = kClassSizes[cls];
    figure.slots_per_block = SlotsOfClass(cls);
    figure.block_bytes = PagesOfClass(cls) * kPageBytes;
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

}  // namespace karvel::store::detail
