// Writing the store to a warm file: every live item as a record, from
// several threads at once, each walking its share of the shards in small
// batches and writing blocks of its own at offsets it reserves, so that no
// second copy of the cache is made. The file is written under a temporary
// name beside the final one (TempPathOf), flushed to disk and renamed into
// place only when whole. Called by warm/warm_restart at an orderly end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "store/item_store.h"

namespace karvel::warm {

struct SaveOutcome {
  bool saved = false;
  std::string error;  // why not, when not
  uint64_t items = 0;
  uint64_t bytes = 0;  // the file's size
};

// Where a save writes before the rename; one left by a killed save is
// removed at the next start.
std::string TempPathOf(const std::string& path);

// progress(items, bytes) runs on the calling thread about every 2 s.
SaveOutcome SaveSnapshot(const store::ItemStore& store, const std::string& path,
                         const std::function<void(uint64_t, uint64_t)>& progress);

}  // namespace karvel::warm
