// A reader/writer lock for data read far more often than written (the
// store's shards), whose readers write no cache line that other threads
// write. Used through ReaderLock and WriterLock (platform/locks.h), with
// SharedMutex's interface and lock annotations.
//
// Each thread that reads owns a slot, one cache line in a process-wide
// table, in which it names the lock it is reading. A reader names the lock,
// then looks at the lock's writer flag: when a writer holds or waits for the
// lock, the reader takes its name back and waits for the writer to go. A
// writer raises the flag, then waits until no slot names the lock. A
// waiting writer thus keeps new readers out and is never starved by them.
//
// A slot names one lock at a time. A thread that reads a second lock while
// holding one, or that found no free slot, counts in the lock's shared
// counter instead. Such a nested read waits only for a writer already in,
// not for one still waiting for readers to leave, so that threads nesting
// reads in opposite orders cannot deadlock through the writers between
// them (a writer waits out a stream of nested reads; the store has none).
// Reading again a lock the thread holds goes straight in.
//
// Every wait spins briefly, then sleeps on a futex.
//
// The same slots serve peeks: a thread may read, without any lock, memory
// that its owner replaces under a lock and frees only after AwaitPeeks (the
// store's bucket arrays, for prefetching). A peek costs its thread one
// fence however much it reads; AwaitPeeks waits for the peeks under way
// when it is called, which end within microseconds.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/locks.h"

namespace karvel::platform {

class CAPABILITY("shared mutex") ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  void LockShared() ACQUIRE_SHARED();
  void UnlockShared() RELEASE_SHARED();

 private:
  void LockCounted(bool nested);
  void AwaitClear(uint32_t bits);
  void AwaitReaders();
  template <class Gone>
  void AwaitGone(Gone gone);
  void WakeDrainingWriter();

  // Writer flag and state bits (kWriter, kWriterIn, kSleepers).
  std::atomic<uint32_t> state_{0};
  // Readers that hold the lock through the counter rather than a slot.
  std::atomic<uint32_t> counted_readers_{0};
  // 1 while the writer sleeps waiting for readers to leave.
  std::atomic<uint32_t> drain_sleeper_{0};
};

// Marks its thread as peeking for its scope. A thread without a slot
// cannot peek (Active is false); nor can one already peeking.
class PeekScope {
 public:
  PeekScope();
  ~PeekScope();
  PeekScope(const PeekScope&) = delete;
  PeekScope& operator=(const PeekScope&) = delete;

  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

// Returns once every peek that was under way when it was called has ended.
// Whoever frees memory a peek may be reading calls it after unpublishing
// the memory (with a sequentially consistent store) and before freeing it,
// never while peeking itself.
void AwaitPeeks();

}  // namespace karvel::platform
