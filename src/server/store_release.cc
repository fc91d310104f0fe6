#include "server/store_release.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "store/slab.h"
#include "warm/parallel.h"

namespace karvel::server {
namespace {

struct Release {
  size_t chunks = 0;
  std::atomic<size_t> next{0};
};

void ReleaseSome(void* context) {
  Release& release = *static_cast<Release*>(context);
  for (size_t i = release.next.fetch_add(1); i < release.chunks; i = release.next.fetch_add(1)) {
    store::detail::ReleaseChunk(i);
  }
}

}  // namespace

// A thread per chunk at most: a small store is given back by one.
void ReleaseStoreMemory() {
  Release release;
  release.chunks = store::detail::ChunkCount();
  const int threads = static_cast<int>(std::min<size_t>(release.chunks, static_cast<size_t>(warm::SnapshotThreads())));
  warm::RunInParallel(threads, ReleaseSome, &release, 0, {});
}

}  // namespace karvel::server
