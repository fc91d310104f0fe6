// The store's memory given back to the system at the process's orderly end,
// on several threads, so that the exit itself is short. Called by start-up's
// orderly-end work once nothing can use the store any more: the workers and
// the reclaim crawler stopped, the warm file saved.
#pragma once

namespace karvel::server {

void ReleaseStoreMemory();

}  // namespace karvel::server
