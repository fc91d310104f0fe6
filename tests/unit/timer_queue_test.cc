// A worker's timer queue: entries come due earliest first and only once the
// clock has passed them, the wait ends when the earliest is due, and pruning
// keeps the current entries in their order.

#include "server/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace karvel::server {
namespace {

std::vector<uint64_t> TakeAllDue(TimerQueue& queue, int64_t now_ms) {
  std::vector<uint64_t> tokens;
  while (const std::optional<TimerEntry> entry = queue.TakeDue(now_ms)) tokens.push_back(entry->token);
  return tokens;
}

TEST(TimerQueueTest, EntriesComeDueEarliestFirstOnceTheClockHasPassedThem) {
  TimerQueue queue;
  for (const TimerEntry entry : {TimerEntry{30, 1}, TimerEntry{10, 2}, TimerEntry{20, 3}, TimerEntry{10, 4}}) {
    ASSERT_TRUE(queue.Add(entry));
  }
  EXPECT_TRUE(TakeAllDue(queue, 10).empty());  // a deadline of 10 has not passed at 10
  const std::vector<uint64_t> first = TakeAllDue(queue, 25);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2], 3u);  // both entries at 10 come before the one at 20
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(TakeAllDue(queue, 31), std::vector<uint64_t>{1});
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(TimerQueueTest, TheWaitEndsWhenTheEarliestEntryIsDue) {
  TimerQueue queue;
  EXPECT_EQ(queue.WaitLimit(50), -1);
  ASSERT_TRUE(queue.Add({200, 1}));
  ASSERT_TRUE(queue.Add({100, 2}));
  const struct {
    int64_t now_ms;
    int64_t wait_ms;
  } cases[] = {{50, 51}, {100, 1}, {101, 0}, {5000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(queue.WaitLimit(c.now_ms), c.wait_ms) << "at " << c.now_ms;
    // Waiting that long always reaches the entry.
    if (c.wait_ms > 0) {
      EXPECT_TRUE(queue.TakeDue(c.now_ms + c.wait_ms - 1) == std::nullopt);
    }
  }
  ASSERT_TRUE(queue.TakeDue(101).has_value());
  EXPECT_EQ(queue.WaitLimit(150), 51);
}

TEST(TimerQueueTest, PruningKeepsTheCurrentEntriesInOrder) {
  TimerQueue queue;
  for (uint64_t token = 0; token < 100; ++token) {
    ASSERT_TRUE(queue.Add({static_cast<int64_t>((token * 37) % 100), token}));
  }
  queue.Prune([](const TimerEntry& entry) { return entry.token % 3 == 0; });
  EXPECT_EQ(queue.Size(), 34u);
  ASSERT_TRUE(queue.Add({-1, 1000}));
  std::vector<int64_t> times;
  std::vector<uint64_t> tokens;
  while (const std::optional<TimerEntry> entry = queue.TakeDue(1000)) {
    times.push_back(entry->at_ms);
    tokens.push_back(entry->token);
  }
  ASSERT_EQ(times.size(), 35u);
  EXPECT_EQ(tokens.front(), 1000u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i] % 3, 0u) << tokens[i];
}

}  // namespace
}  // namespace karvel::server
