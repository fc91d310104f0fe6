// The connection engine: a fixed pool of worker threads, each running one
// event loop over the connections it owns. The accept loop hands every
// accepted connection to the next worker in turn; from then on that worker
// alone reads its bytes, feeds them to its conversation, sends the replies
// (resuming where the socket stopped taking them) and keeps its time limits
// on timers of its own. A client that does not read stops being read once
// its unsent replies pass protocol::kOutputBound, and ends as an I/O error
// when the send limit passes without progress. With TLS, each connection
// first completes its handshake under a limit of its own, and its bytes then
// go through the session; its readiness interest follows what OpenSSL asks
// for. The stop descriptor ends every worker's wait at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "access/password_file.h"
#include "access/tls.h"
#include "config/settings.h"
#include "server/channel.h"
#include "store/item_store.h"

namespace karvel::server {

struct EngineOptions {
  int64_t send_timeout_ms = 120000;  // no progress for this long ends a connection as an I/O error
  int32_t timeout_seconds = kChannelTimeout;
  const access::TlsServer* tls = nullptr;           // every connection speaks TLS when set; outlives the pool
  int64_t handshake_timeout_ms = 5000;              // a TLS handshake not done by then ends its connection
  const access::PasswordFile* passwords = nullptr;  // AUTHFILE's users; outlives the pool
};

class Worker;

class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();  // only for pools whose workers never started; running workers live as long as the process
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts count workers; gives how many started.
  int Start(int count, const config::Settings& settings, store::ItemStore& store, EngineOptions options = {});

  // Gives the connection to the next worker in turn; declines it when no
  // worker can take it.
  void HandOver(TChannel channel);

  // How many connections each worker serves now.
  std::vector<size_t> ConnectionCounts() const;

 private:
  std::vector<Worker*> workers_;  // started workers, never freed: their threads run to the process's end
  size_t next_ = 0;
};

// The worker count when THREADS is not set: half the CPUs the process may
// run on, plus one.
int DefaultWorkerCount();

}  // namespace karvel::server
