#include "server/reclaim_crawler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "platform/locks.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace karvel::server {
namespace {

// A pass over every shard starts each second: dead items are gone within
// about a second and a pass, while a store with nothing dead costs a look
// per shard per second. A batch of 64 buckets (some 128 items) holds a
// shard's writer lock for a few microseconds.
// A pass over a large store whose items keep expiring walks every item (two
// million took half a core): after a long pass the crawler rests three times
// as long, so it takes at most a quarter of a core, though never more than
// the longest rest, so that the dead are still gone within a few seconds.
constexpr int64_t kPassIntervalMs = 1000;
constexpr int64_t kRestPerPassFactor = 3;
constexpr int64_t kLongestRestMs = 2500;
constexpr size_t kBatchBuckets = 64;
constexpr size_t kCrawlerStack = size_t{64} * 1024;

// Held while the crawler is inside the store, so that the orderly end knows
// when it has left for good.
struct Crawling {
  platform::Mutex mutex;
  bool stopped GUARDED_BY(mutex) = false;
};

Crawling& TheCrawling() {
  static auto* const crawling = new Crawling();
  return *crawling;
}

// One batch, unless the crawler was stopped.
bool ReclaimBatch(store::ItemStore& store, store::ReclaimCursor& cursor, store::ReclaimStep& step) {
  Crawling& crawling = TheCrawling();
  platform::MutexLock lock(crawling.mutex);
  if (crawling.stopped) return false;
  step = store.ReclaimSome(cursor, kBatchBuckets);
  return true;
}

int64_t RestAfterPass(int64_t pass_ms) {
  return std::clamp(kRestPerPassFactor * pass_ms, std::max<int64_t>(kPassIntervalMs - pass_ms, 0), kLongestRestMs);
}

// The allocator keeps the pages of freed items: after 20,000 items of 1 KB
// went, the process stayed at 28 MB resident against 6.9 MB empty, and came
// back to 8.1 MB once the pages were given back, which took 6 ms. So a pass
// that removed anything ends by giving them back.
void* CrawlerThread(void* argument) {
  store::ItemStore& store = *static_cast<store::ItemStore*>(argument);
  store::ReclaimCursor cursor;
  int64_t pass_started = platform::MonotonicMs();
  size_t removed = 0;
  for (;;) {
    store::ReclaimStep step;
    if (!ReclaimBatch(store, cursor, step)) return nullptr;
    cursor = step.next;
    removed += step.removed;
    if (!step.wrapped) continue;
    if (removed != 0) platform::ReturnFreeMemory();
    removed = 0;
    platform::SleepMs(static_cast<int>(RestAfterPass(platform::MonotonicMs() - pass_started)));
    pass_started = platform::MonotonicMs();
  }
  return nullptr;
}

}  // namespace

void StopReclaimCrawler() {
  Crawling& crawling = TheCrawling();
  platform::MutexLock lock(crawling.mutex);
  crawling.stopped = true;
}

bool StartReclaimCrawler(store::ItemStore& store) {
  return platform::StartThread(CrawlerThread, &store, kCrawlerStack);
}

}  // namespace karvel::server
