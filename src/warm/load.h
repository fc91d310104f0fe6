// Reading a warm file into the store. The header must hold, or nothing
// loads. Block headers are then read one after another; the first one that
// does not hold (or runs past the end) ends the file there. Each block whose
// payload checksum holds and whose records are all sound loads whole; any
// other block loads nothing. Blocks load on several threads; under a memory
// limit, the most used ranks first, so that what does not fit is the least
// used. Items whose expiry passed while karvel was stopped, or that a
// pending flush_all took meanwhile, are dropped; a clock that reads earlier
// than the save counts the downtime as 0. Called by warm/warm_restart and
// the fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/item_store.h"

namespace karvel::warm {

// Where the loader reads from: the file, or bytes in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Fills buffer from offset; the bytes read, fewer at the end, nothing on
  // an error. Called from several threads at once.
  virtual std::optional<size_t> ReadAt(uint64_t offset, char* buffer, size_t length) const = 0;
  // [offset, offset + length) will be read soon: a file starts reading it
  // from its disk now.
  virtual void WillNeed(uint64_t /*offset*/, uint64_t /*length*/) const {}
};

struct LoadOutcome {
  std::string problem;  // why (part of) the file is not usable; empty: it all loaded
  uint64_t loaded = 0;
  uint64_t bytes = 0;  // the file's bytes read
  uint64_t dropped_expired = 0;
  uint64_t dropped_limit = 0;
};

struct LoadClock {
  int64_t wall_now;            // UTC Unix seconds
  platform::TDayTime day_now;  // the same moment on the store's clock
};

// progress(items, bytes) runs on the calling thread about every 2 s.
LoadOutcome LoadSnapshot(store::ItemStore& store, const Source& source, const LoadClock& clock, int threads,
                         const std::function<void(uint64_t, uint64_t)>& progress);

}  // namespace karvel::warm
