// A small item store for unit tests and fuzz targets: built once with few
// shards and small tables, and reset to the exact state of its construction
// for every use, so that each use starts alike and costs microseconds.
#pragma once

#include "platform/clock.h"
#include "store/item_store.h"

namespace karvel::test_support {

class StoreFixture {  // a small store, built once, reset per use
 public:
  explicit StoreFixture(store::ItemStore::Clock now = platform::Now) : store_(now, kSmallShape) {}

  store::ItemStore& Fresh() {  // the store, reset to its initial state
    store_.Reset();
    return store_;
  }

 private:
  static constexpr store::StoreShape kSmallShape{2, 4};
  store::ItemStore store_;
};

}  // namespace karvel::test_support
