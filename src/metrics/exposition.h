// karvel's own figures as Prometheus metric families: the per-worker
// counters and latency histograms summed at the moment of collection, and
// the store's and the process's sizes. The metrics endpoint's threads call
// Collect for every scrape; it only reads (atomic counters, the counter
// registry's lock, the store's own counts) and never waits on a worker.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

#include "store/item_store.h"

namespace karvel::metrics {

class Exposition final : public prometheus::Collectable {
 public:
  explicit Exposition(const store::ItemStore& store) : store_(store) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const store::ItemStore& store_;
};

}  // namespace karvel::metrics
