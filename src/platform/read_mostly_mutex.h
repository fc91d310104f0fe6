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

}  // namespace karvel::platform
