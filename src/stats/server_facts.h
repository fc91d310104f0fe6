// Facts about the running server that the stats report but do not decide:
// start-up sets them once, before the first connection is handed to a
// worker, and the stats of any thread read them afterwards.
#pragma once

#include <cstdint>

namespace karvel::stats {

struct ServerFacts {
  int32_t worker_threads = 0;   // the workers that started, not the count asked for
  int64_t max_connections = 0;  // MAXCONNS, or the descriptor limit without one
  uint16_t tcp_port = 0;        // the first TCP listener's; 0: none
};

void SetServerFacts(const ServerFacts& facts);
const ServerFacts& TheServerFacts();

}  // namespace karvel::stats
