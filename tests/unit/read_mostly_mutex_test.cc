#include "platform/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/futex.h"

namespace karvel::platform {
namespace {

using std::chrono::milliseconds;

// Data a lock guards: writers keep every word equal and count their turns;
// a reader that sees unequal words read while a writer was in. The words are
// plain, so ThreadSanitizer also sees any access the lock let overlap.
struct Guarded {
  ReadMostlyMutex mutex;
  uint64_t words[8] GUARDED_BY(mutex) = {};
  uint64_t writes GUARDED_BY(mutex) = 0;
};

void Write(Guarded& guarded, uint64_t value) {
  WriterLock lock(guarded.mutex);
  // Slowly, so that a reader let in too early sees the words differ.
  for (uint64_t& word : guarded.words) {
    word = value;
    CpuRelax();
  }
  ++guarded.writes;
}

bool IsWhole(const Guarded& guarded) REQUIRES_SHARED(guarded.mutex) {
  for (const uint64_t word : guarded.words) {
    if (word != guarded.words[0]) return false;
  }
  return true;
}

// Every test here ends within seconds unless a wait never does (a lost
// wake-up, a deadlock, a starving writer): the watchdog then ends the
// process with a message rather than let the run hang.
class ReadMostlyMutexConcurrency : public ::testing::Test {
 protected:
  ReadMostlyMutexConcurrency()
      : watchdog_([this] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) return;
          std::fputs("lock waits still unfinished after 60 s\n", stderr);
          std::abort();
        }) {}
  ~ReadMostlyMutexConcurrency() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    watchdog_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watchdog_;
};

// Runs body(thread index) on `threads` threads that start together.
template <class Body>
void RunTogether(int threads, Body body) {
  std::latch start(threads);
  std::vector<std::thread> started;
  for (int t = 0; t < threads; ++t) {
    started.emplace_back([&start, &body, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& thread : started) thread.join();
}

// Every way a thread reads: alone, again while it holds the lock, and a
// second lock while it holds a first, in both orders (the nested reads that
// could deadlock through waiting writers if they waited for them), then the
// first again, while writers take both locks all the time.
TEST_F(ReadMostlyMutexConcurrency, ReadersNeverSeeAWriteInProgress) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 4000;
  Guarded pair[2];
  std::atomic<int> torn{0};
  RunTogether(kThreads, [&](int t) {
    Guarded& first = pair[t % 2];
    Guarded& second = pair[1 - t % 2];
    for (int i = 0; i < kRounds; ++i) {
      switch ((t + i) % 5) {
        case 0:
          Write(pair[i % 2], static_cast<uint64_t>(t * kRounds + i));
          break;
        case 1: {
          ReaderLock outer(first.mutex);
          ReaderLock again(first.mutex);
          if (!IsWhole(first)) torn.fetch_add(1);
          break;
        }
        case 2: {
          ReaderLock outer(first.mutex);
          ReaderLock inner(second.mutex);
          ReaderLock first_again(first.mutex);
          if (!IsWhole(first) || !IsWhole(second)) torn.fetch_add(1);
          break;
        }
        default: {
          ReaderLock lock(first.mutex);
          if (!IsWhole(first)) torn.fetch_add(1);
        }
      }
    }
  });
  EXPECT_EQ(torn.load(), 0);
  uint64_t writes = 0;
  for (Guarded& guarded : pair) {
    ReaderLock lock(guarded.mutex);
    writes += guarded.writes;
  }
  // (t + i) % 5 == 0 for a fifth of each thread's rounds.
  EXPECT_EQ(writes, static_cast<uint64_t>(kThreads * kRounds / 5));
}

// More threads than the table has slots: the last ones read through the
// counter, and the lock still excludes writers from their reads.
TEST_F(ReadMostlyMutexConcurrency, ThreadsBeyondTheSlotsStillExcludeWriters) {
  constexpr int kThreads = 160;
  constexpr int kRounds = 300;
  Guarded guarded;
  std::latch all_slots_taken(kThreads);
  std::atomic<int> torn{0};
  RunTogether(kThreads, [&](int t) {
    {
      ReaderLock lock(guarded.mutex);  // each thread keeps the slot it takes here, if any
    }
    all_slots_taken.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      if ((t + i) % 10 == 0) {
        Write(guarded, static_cast<uint64_t>(i));
        continue;
      }
      ReaderLock lock(guarded.mutex);
      ReaderLock again(guarded.mutex);
      if (!IsWhole(guarded)) torn.fetch_add(1);
    }
  });
  EXPECT_EQ(torn.load(), 0);
  ReaderLock lock(guarded.mutex);
  EXPECT_EQ(guarded.writes, static_cast<uint64_t>(kThreads * kRounds / 10));
}

// Long holds, past any spinning: the waiter sleeps and is woken when the
// holder leaves, in each direction.
TEST_F(ReadMostlyMutexConcurrency, SleepingWaitersAreWoken) {
  Guarded guarded;
  std::atomic<bool> held_over{false};
  {
    std::thread writer;
    {
      ReaderLock lock(guarded.mutex);
      writer = std::thread([&] {
        Write(guarded, 1);
        EXPECT_TRUE(held_over.load());
      });
      std::this_thread::sleep_for(milliseconds(30));
      held_over.store(true);
    }
    writer.join();
  }
  held_over.store(false);
  std::thread reader;
  {
    WriterLock lock(guarded.mutex);
    reader = std::thread([&] {
      ReaderLock read(guarded.mutex);
      EXPECT_TRUE(held_over.load());
      EXPECT_EQ(guarded.words[0], 2u);
    });
    std::this_thread::sleep_for(milliseconds(30));
    for (uint64_t& word : guarded.words) word = 2;
    held_over.store(true);
  }
  reader.join();
}

// Readers that overlap without a gap would keep out a writer that waited for
// a moment with no reader in; a waiting writer stops new readers instead.
TEST_F(ReadMostlyMutexConcurrency, WritersGetInThroughOverlappingReaders) {
  constexpr int kReaders = 6;
  constexpr int kWrites = 200;
  Guarded guarded;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ReaderLock lock(guarded.mutex);
        for (int spin = 0; spin < 200; ++spin) CpuRelax();
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) Write(guarded, static_cast<uint64_t>(i));
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  ReaderLock lock(guarded.mutex);
  EXPECT_EQ(guarded.writes, static_cast<uint64_t>(kWrites));
}

// A writer publishes block after block and, once AwaitPeeks returns, marks
// the old one retired before freeing it: a peek that could still read a
// block after its wait would see the mark (or the sanitizers the free). On
// a machine with fewer cores than peekers each wait may last until a
// peeker descheduled mid-peek runs again, so the writer also stops after a
// few seconds.
TEST_F(ReadMostlyMutexConcurrency, PeeksNeverSeeMemoryRetiredUnderThem) {
  constexpr int kPeekers = 6;
  constexpr uint64_t kBlocks = 20000;
  constexpr uint64_t kRetired = ~uint64_t{0};
  struct Block {
    uint64_t words[8];
  };
  const auto word = [](Block* block, int i) { return std::atomic_ref<uint64_t>(block->words[i]); };
  std::atomic<Block*> published{new Block{{1, 1, 1, 1, 1, 1, 1, 1}}};
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> bad_peeks{0};
  RunTogether(kPeekers + 1, [&](int t) {
    if (t == kPeekers) {
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (uint64_t n = 2; n <= kBlocks && std::chrono::steady_clock::now() < stop; ++n) {
        Block* const old = published.exchange(new Block{{n, n, n, n, n, n, n, n}}, std::memory_order_seq_cst);
        AwaitPeeks();
        for (int i = 0; i < 8; ++i) word(old, i).store(kRetired, std::memory_order_relaxed);
        delete old;
      }
      writing.store(false);
      return;
    }
    while (writing.load(std::memory_order_relaxed)) {
      const PeekScope peek;
      ASSERT_TRUE(peek.Active());
      const PeekScope nested;
      ASSERT_FALSE(nested.Active());
      Block* const block = published.load(std::memory_order_seq_cst);
      const uint64_t first = word(block, 0).load(std::memory_order_relaxed);
      for (int i = 0; i < 8; ++i) {
        const uint64_t seen = word(block, i).load(std::memory_order_relaxed);
        if (seen == kRetired || seen != first) bad_peeks.fetch_add(1);
      }
    }
  });
  delete published.load();
  EXPECT_EQ(bad_peeks.load(), 0U);
}

}  // namespace
}  // namespace karvel::platform
