// The server time of a conversation's requests, from a request's last byte
// read to its reply queued, recorded in the serving worker's latency
// histogram by the request's kind. A Feed is cut into stretches, one a line
// or data block handled; a storage command's stretches add up until its
// data block has come. The time between Feeds, waiting for the client,
// counts for nothing. Owned by one conversation; used by its worker thread.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "stats/counters.h"
#include "stats/histogram.h"

namespace karvel::protocol {

class RequestTiming {
 public:
  explicit RequestTiming(stats::Counters& counters) : counters_(counters) {}

  // Bytes arrived: the first stretch starts.
  void FeedStarted() { stretch_start_ = platform::Ticks(); }

  // The request being handled is of this kind; only such requests are
  // recorded.
  void Started(stats::CommandKind kind) {
    kind_ = kind;
    timed_ = true;
  }

  // The stretch ends with the line or block just handled. A request still
  // waiting for its data block keeps its time so far; a complete one is
  // recorded.
  void StretchEnded(bool request_complete) {
    const int64_t now = platform::Ticks();
    request_ticks_ += now - stretch_start_;
    stretch_start_ = now;
    if (!request_complete) return;
    if (timed_) counters_.RecordLatency(kind_, platform::TicksToNs(request_ticks_));
    Forget(now);
  }

  // The stretch belongs to no request (a login, a line refused before one).
  void Skip() { Forget(platform::Ticks()); }

 private:
  void Forget(int64_t now) {
    stretch_start_ = now;
    request_ticks_ = 0;
    timed_ = false;
  }

  stats::Counters& counters_;
  stats::CommandKind kind_ = stats::CommandKind::kOther;  // of the request in progress
  bool timed_ = false;                                    // whether a request is in progress
  int64_t stretch_start_ = 0;                             // platform::Ticks
  int64_t request_ticks_ = 0;                             // the request's stretches before this one
};

}  // namespace karvel::protocol
