#include "platform/read_mostly_mutex.h"

#include <algorithm>
#include <cstddef>

#include "platform/futex.h"

// A reader's naming of the lock and its look at the writer flag, and the
// writer's raising of the flag and its look at the slots, are all
// sequentially consistent: of two threads that each write first and read
// second, at least one sees the other's write. So either the reader sees the
// flag and steps back, or the writer sees the slot and waits.
//
// A reader leaving takes no such fence (it would cost as much as the one
// it takes coming in): it wakes a writer it sees asleep on its readers, but
// may miss one just going to sleep. So that writer sleeps for a short time
// only, then looks again; the time doubles while readers stay, up to a bound.

namespace karvel::platform {
namespace {

// Past this many threads reading at once, readers take the counter: a
// server runs far fewer workers, and every write looks at each slot taken.
constexpr size_t kReaderSlots = 128;
// Waits are short (a lookup, a store): a few microseconds of spinning
// before the futex.
constexpr int kSpins = 64;
// A writer waiting for readers looks again after this long asleep at first,
// and after at most kLongestNapNs.
constexpr int64_t kFirstNapNs = 50'000;
constexpr int64_t kLongestNapNs = 5'000'000;

constexpr uint32_t kWriter = 1;    // a writer holds the lock or waits for its readers to leave
constexpr uint32_t kWriterIn = 2;  // the writer's readers have left: nested reads wait too
constexpr uint32_t kSleepers = 4;  // threads sleep on the state until a bit above clears

struct alignas(64) ReaderSlot {
  std::atomic<const void*> reading{nullptr};  // the lock its thread reads, if any
  std::atomic<bool> taken{false};
  std::atomic<uint32_t> peeks{0};  // odd while its thread peeks
};

ReaderSlot slots[kReaderSlots];
// Slots at and past this were never taken: writers look no further.
std::atomic<size_t> slots_used{0};

struct ThreadReader {
  ReaderSlot* slot = nullptr;
  bool looked = false;   // a slot was looked for (and perhaps none was free)
  uint32_t repeats = 0;  // reads of the slot's lock beyond the first
  uint32_t counted = 0;  // reads this thread holds through counters
};

constinit thread_local ThreadReader reader;

// Gives the thread's slot back when the thread ends; reads after that
// (from other thread-exit code) take the counter.
struct SlotReturn {
  SlotReturn() = default;
  SlotReturn(const SlotReturn&) = delete;
  SlotReturn& operator=(const SlotReturn&) = delete;
  ~SlotReturn() {
    if (reader.slot == nullptr) return;
    reader.slot->taken.store(false, std::memory_order_release);
    reader.slot = nullptr;
  }
};

void RaiseSlotsUsed(size_t end) {
  size_t seen = slots_used.load(std::memory_order_seq_cst);
  while (seen < end && !slots_used.compare_exchange_weak(seen, end, std::memory_order_seq_cst)) {
  }
}

ReaderSlot* TakeSlot() {
  reader.looked = true;
  for (size_t i = 0; i < kReaderSlots; ++i) {
    bool free = false;
    if (slots[i].taken.load(std::memory_order_relaxed)) continue;
    if (!slots[i].taken.compare_exchange_strong(free, true, std::memory_order_acquire)) continue;
    RaiseSlotsUsed(i + 1);
    thread_local SlotReturn slot_return;
    static_cast<void>(slot_return);
    reader.slot = &slots[i];
    return reader.slot;
  }
  return nullptr;
}

ReaderSlot* SlotOfThisThread() { return reader.slot != nullptr || reader.looked ? reader.slot : TakeSlot(); }

}  // namespace

void ReadMostlyMutex::LockShared() {
  ThreadReader& me = reader;
  ReaderSlot* const slot = SlotOfThisThread();
  const void* const named = slot != nullptr ? slot->reading.load(std::memory_order_relaxed) : nullptr;
  if (named == this) {
    ++me.repeats;
    return;
  }
  // A thread holds a lock through its slot or through the counter, never
  // both: while it holds any read through a counter, its slot stays free.
  const bool nested = named != nullptr || me.counted != 0;
  if (slot == nullptr || nested) {
    LockCounted(nested);
    return;
  }
  for (;;) {
    slot->reading.store(this, std::memory_order_seq_cst);
    if ((state_.load(std::memory_order_seq_cst) & kWriter) == 0) return;
    slot->reading.store(nullptr, std::memory_order_seq_cst);
    WakeDrainingWriter();
    AwaitClear(kWriter);
  }
}

void ReadMostlyMutex::UnlockShared() {
  ThreadReader& me = reader;
  ReaderSlot* const slot = me.slot;
  if (slot != nullptr && slot->reading.load(std::memory_order_relaxed) == this) {
    if (me.repeats != 0) {
      --me.repeats;
      return;
    }
    slot->reading.store(nullptr, std::memory_order_release);
  } else {
    --me.counted;
    counted_readers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  WakeDrainingWriter();
}

// A first read on a slotless thread waits for any writer, as a slot's read
// does; a nested one only for a writer already in.
void ReadMostlyMutex::LockCounted(bool nested) {
  const uint32_t blocking = nested ? kWriterIn : kWriter;
  for (;;) {
    counted_readers_.fetch_add(1, std::memory_order_seq_cst);
    if ((state_.load(std::memory_order_seq_cst) & blocking) == 0) break;
    counted_readers_.fetch_sub(1, std::memory_order_seq_cst);
    WakeDrainingWriter();
    AwaitClear(blocking);
  }
  ++reader.counted;
}

void ReadMostlyMutex::Lock() {
  for (;;) {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & kWriter) == 0 && state_.compare_exchange_weak(seen, seen | kWriter, std::memory_order_seq_cst)) {
      break;
    }
    AwaitClear(kWriter);
  }
  for (;;) {
    AwaitReaders();
    state_.fetch_or(kWriterIn, std::memory_order_seq_cst);
    if (counted_readers_.load(std::memory_order_seq_cst) == 0) return;
    // A nested read came in after the look at the counter: it goes first.
    if ((state_.fetch_and(~kWriterIn, std::memory_order_seq_cst) & kSleepers) != 0) FutexWakeAll(state_);
  }
}

void ReadMostlyMutex::Unlock() {
  if ((state_.exchange(0, std::memory_order_seq_cst) & kSleepers) != 0) FutexWakeAll(state_);
}

// Returns once none of bits is set in the state. A sleeper marks the state
// first, so that whoever clears the bits wakes it; clearing also changes the
// word, so a wake that comes before the sleep is not lost.
void ReadMostlyMutex::AwaitClear(uint32_t bits) {
  for (int spin = 0;; ++spin) {
    uint32_t seen = state_.load(std::memory_order_acquire);
    if ((seen & bits) == 0) return;
    if (spin < kSpins) {
      CpuRelax();
      continue;
    }
    if ((seen & kSleepers) == 0 && !state_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed)) {
      continue;
    }
    FutexWait(state_, seen | kSleepers);
  }
}

// Readers that named the lock before the flag went up leave in their own
// time; any that names it later sees the flag and steps back.
void ReadMostlyMutex::AwaitReaders() {
  const size_t used = slots_used.load(std::memory_order_seq_cst);
  for (size_t i = 0; i < used; ++i) {
    const std::atomic<const void*>& reading = slots[i].reading;
    if (reading.load(std::memory_order_seq_cst) != this) continue;
    AwaitGone([this, &reading] { return reading.load(std::memory_order_seq_cst) != this; });
  }
  if (counted_readers_.load(std::memory_order_seq_cst) != 0) {
    AwaitGone([this] { return counted_readers_.load(std::memory_order_seq_cst) == 0; });
  }
}

// Only the writer that holds the flag drains, so there is one sleeper at most.
template <class Gone>
void ReadMostlyMutex::AwaitGone(Gone gone) {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (gone()) return;
    CpuRelax();
  }
  for (int64_t nap = kFirstNapNs;; nap = std::min(2 * nap, kLongestNapNs)) {
    drain_sleeper_.store(1, std::memory_order_seq_cst);
    if (gone()) break;
    FutexWaitFor(drain_sleeper_, 1, nap);
  }
  drain_sleeper_.store(0, std::memory_order_relaxed);
}

// The reader changes the word before waking, so that a writer about to
// sleep on it does not.
void ReadMostlyMutex::WakeDrainingWriter() {
  if (drain_sleeper_.load(std::memory_order_relaxed) == 0) return;
  if (drain_sleeper_.exchange(0, std::memory_order_seq_cst) != 0) FutexWakeAll(drain_sleeper_);
}

// A peek begins as a read does: its mark, then (by its caller) its loads of
// what was published, all sequentially consistent against the unpublishing
// store and AwaitPeeks' look at the mark. So either the peek sees the new
// publication, or AwaitPeeks sees the peek and waits for it.
PeekScope::PeekScope() {
  ReaderSlot* const slot = SlotOfThisThread();
  if (slot == nullptr) return;
  const uint32_t peeks = slot->peeks.load(std::memory_order_relaxed);
  if ((peeks & 1) != 0) return;
  slot->peeks.store(peeks + 1, std::memory_order_seq_cst);
  active_ = true;
}

PeekScope::~PeekScope() {
  if (!active_) return;
  std::atomic<uint32_t>& peeks = reader.slot->peeks;
  peeks.store(peeks.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Peekers do not wake whoever waits for them: a peek is a few hundred
// loads, so the wait naps briefly and looks again.
void AwaitPeeks() {
  const size_t used = slots_used.load(std::memory_order_seq_cst);
  for (size_t i = 0; i < used; ++i) {
    const std::atomic<uint32_t>& peeks = slots[i].peeks;
    const uint32_t seen = peeks.load(std::memory_order_seq_cst);
    if ((seen & 1) == 0) continue;
    for (int spin = 0; spin < kSpins && peeks.load(std::memory_order_acquire) == seen; ++spin) CpuRelax();
    for (int64_t nap = kFirstNapNs; peeks.load(std::memory_order_acquire) == seen;
         nap = std::min(2 * nap, kLongestNapNs)) {
      FutexWaitFor(peeks, seen, nap);
    }
  }
}

}  // namespace karvel::platform
