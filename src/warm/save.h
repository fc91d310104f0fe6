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

#include "platform/files.h"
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

// A save's temporary file made ready before the save, while the stop's
// pause still serves connections: on a file system in memory, with room
// already reserved for its first `reserved` bytes, so that the save does
// not wait for the file system to find each page as it copies.
struct PreparedFile {
  platform::FileHandle file;
  uint64_t reserved = 0;
};

// Creates the temporary file and reserves room in it, a step at a time, up
// to the store's size as a file or until the next step would end after
// until_ms (platform::MonotonicMs). Nothing when the file cannot be made:
// the save tries again and says why.
PreparedFile PrepareSaveFile(const store::ItemStore& store, const std::string& path, int64_t until_ms);

// progress(items, bytes) runs on the calling thread about every 2 s. Writes
// into `prepared` when it holds a file.
SaveOutcome SaveSnapshot(const store::ItemStore& store, const std::string& path,
                         const std::function<void(uint64_t, uint64_t)>& progress, PreparedFile prepared = {});

}  // namespace karvel::warm
