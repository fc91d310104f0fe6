// One worker's time limits: entries (a monotonic time and a connection's
// token) kept earliest first. The queue only orders; whether an entry still
// counts when it comes due is its owner's to say, so an owner that moves a
// deadline later leaves the old entry in place and passes over it then.
// Owned and used by one worker thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace karvel::server {

// No deadline: a time no entry ever reaches.
inline constexpr int64_t kNever = INT64_MAX;

struct TimerEntry {
  int64_t at_ms;
  uint64_t token;
};

class TimerQueue {
 public:
  // False when memory for the entry cannot be had; the queue is unchanged.
  bool Add(TimerEntry entry);

  // The earliest entry whose time lies before now_ms, taken out of the queue;
  // nothing when none is due.
  std::optional<TimerEntry> TakeDue(int64_t now_ms);

  // How long a wait from now_ms may last to end once the earliest entry is
  // due (0 when one is already); -1 for an empty queue.
  int64_t WaitLimit(int64_t now_ms) const;

  size_t Size() const { return heap_.size(); }

  // Drops every entry for which current(entry) is false; never allocates.
  template <typename Current>
  void Prune(Current current) {
    std::erase_if(heap_, [&current](const TimerEntry& entry) { return !current(entry); });
    std::make_heap(heap_.begin(), heap_.end(), Later);
  }

 private:
  // Heap order: the front entry is the earliest.
  static bool Later(const TimerEntry& a, const TimerEntry& b) { return a.at_ms > b.at_ms; }

  std::vector<TimerEntry> heap_;
};

}  // namespace karvel::server
