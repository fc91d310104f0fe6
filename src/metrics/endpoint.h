// The METRICS setting's HTTP endpoint: /metrics in the Prometheus text
// format (metrics::Exposition written by prometheus-cpp's serializer) and
// /healthz ("ok" while the accept loop takes connections), served by
// civetweb on threads of its own that never wait on a worker. Started once
// by the main thread after the workers; it serves until the process ends.
#pragma once

#include <string>

#include "store/item_store.h"

namespace karvel::metrics {

// Serves on address ("a.b.c.d:port"). When the port cannot be had, writes
// one console line and gives false: karvel runs on without metrics.
bool StartEndpoint(const std::string& address, const store::ItemStore& store);

// What /healthz tells; set by the accept loop. Thread-safe.
void SetAccepting(bool accepting);

}  // namespace karvel::metrics
