// A small item store for tests and fuzzers, built once and handed out in its
// initial state for every use, so that no use sees what an earlier one left.
#pragma once

#include <memory>

#include "platform/clock.h"
#include "store/item_store.h"

namespace karvel::test_support {

class StoreFixture {  // a small store, built once, reset per use
 public:
  explicit StoreFixture(store::ItemStore::Clock now = platform::Now) : now_(now) {}

  // The store, reset to its initial state. Any earlier reference to it is
  // stale from here on.
  store::ItemStore& Fresh() {
    store_.reset();
    store_ = std::make_unique<store::ItemStore>(now_);
    return *store_;
  }

 private:
  store::ItemStore::Clock now_;
  std::unique_ptr<store::ItemStore> store_;
};

}  // namespace karvel::test_support
