#include "server/timer_queue.h"

#include <new>

namespace karvel::server {

bool TimerQueue::Add(TimerEntry entry) {
  try {
    heap_.push_back(entry);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::push_heap(heap_.begin(), heap_.end(), Later);
  return true;
}

std::optional<TimerEntry> TimerQueue::TakeDue(int64_t now_ms) {
  if (heap_.empty() || heap_.front().at_ms >= now_ms) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  const TimerEntry due = heap_.back();
  heap_.pop_back();
  return due;
}

int64_t TimerQueue::WaitLimit(int64_t now_ms) const {
  if (heap_.empty()) return -1;
  // An entry is due once the clock has passed its time, hence the 1 ms more.
  const int64_t at_ms = heap_.front().at_ms;
  if (at_ms == kNever) return -1;
  return at_ms < now_ms ? 0 : at_ms - now_ms + 1;
}

}  // namespace karvel::server
