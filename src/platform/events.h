// Readiness waiting for the connection engine: an epoll set per worker, the
// wake-up descriptors that hand work to a worker, and the stop descriptor's
// place in every set. Thin RAII wrappers over epoll and eventfd; each object
// is used by the worker thread that owns it, except Wakeup::Raise, which any
// thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karvel::platform {

// The most events one Wait gives.
inline constexpr size_t kMaxEventsPerWait = 256;

struct ReadyEvent {
  uint64_t token;
  bool readable;  // also set for hang-ups and errors: the next receive tells which
  bool writable;
};

class EventSet {
 public:
  EventSet();
  ~EventSet();
  EventSet(const EventSet&) = delete;
  EventSet& operator=(const EventSet&) = delete;
  bool Usable() const { return descriptor_ >= 0; }

  // Level-triggered interest in readability and/or writability.
  bool Add(int descriptor, uint64_t token, bool readable, bool writable);
  bool Change(int descriptor, uint64_t token, bool readable, bool writable);
  void Remove(int descriptor);
  // Waits up to timeout_ms (-1: no limit) and gives the number of events.
  size_t Wait(ReadyEvent* events, size_t capacity, int64_t timeout_ms);

 private:
  int descriptor_;
};

// A counter descriptor that wakes whoever watches it.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  bool Usable() const { return descriptor_ >= 0; }
  int Descriptor() const { return descriptor_; }
  void Raise();
  void Drain();

 private:
  int descriptor_;
};

// The process's stop descriptor (see sockets.h), for an EventSet to watch; it
// stays readable once raised.
int StopDescriptor();

}  // namespace karvel::platform
