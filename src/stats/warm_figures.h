// What this start's load of the warm file did, for the memcached dialect's
// stats and /metrics: set once by start-up (src/warm) before the first
// connection is served, read by any thread afterwards.
#pragma once

#include <cstdint>

namespace karvel::stats {

struct WarmFigures {
  uint64_t loaded_items = 0;
  uint64_t dropped_expired = 0;
  uint64_t dropped_limit = 0;
  double load_seconds = 0;
  // Whether a warm file is kept at all: without one, the memcached dialect's
  // stats show memcached's lines and no others.
  bool kept = false;
};

void SetWarmFigures(const WarmFigures& figures);
const WarmFigures& TheWarmFigures();

}  // namespace karvel::stats
