// The background reclaim of dead items: one thread walks the store a small
// batch of buckets at a time, removing expired and flushed items, so that
// the item count, the bytes and the process's memory follow the live items
// without a memory limit to make room. Started by start-up for the dialects
// whose dead items are gone for every command (the memcached dialect); runs
// until the process ends or the orderly end stops it.
#pragma once

#include "store/item_store.h"

namespace karvel::server {

// Starts the thread; false when it could not be created.
bool StartReclaimCrawler(store::ItemStore& store);
// Once this returns the crawler never touches the store again (it waits
// for the batch under way); also when it was never started.
void StopReclaimCrawler();

}  // namespace karvel::server
