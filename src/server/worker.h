// The connection engine: a fixed pool of worker threads, each running one
// event loop over the connections it owns. The accept loop hands every
// accepted connection to the next worker in turn; from then on that worker
// alone reads its bytes, feeds them to its conversation, sends the replies
// (resuming where the socket stopped taking them) and keeps its time limits
// in a timer queue of its own. The connections one wait finds ready to be
// read are read together before any is fed, so that the store readies their
// lookups together (store::ItemStore::Prefetch). A client that does not
// read stops being read once its unsent replies pass protocol::kOutputBound,
// and ends as an I/O error when the stall limit passes without progress; a
// data block that stops arriving for as long ends its connection as a
// time-out. With TLS, each connection first completes its handshake under a
// limit of its own. The process's stop descriptor, or the pool's own Stop,
// ends every worker's wait at once. Built by start-up and by tests; the
// loop's parts are server/connection, server/transport and
// server/timer_queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "access/password_file.h"
#include "access/tls.h"
#include "config/settings.h"
#include "platform/events.h"
#include "platform/locks.h"
#include "platform/threads.h"
#include "protocol/conversation.h"
#include "server/channel.h"
#include "store/item_store.h"

namespace karvel::server {

// Makes each new connection's conversation: the dialect, chosen once.
using ConversationFactory = std::unique_ptr<protocol::Conversation> (*)(const protocol::ConversationSetup& setup);

struct EngineOptions {
  // A reply the client does not take, or a data block it does not send, that
  // makes no progress for this long ends its connection (an I/O error, a
  // time-out).
  int64_t stall_timeout_ms = 120000;
  int32_t timeout_seconds = kChannelTimeout;
  const access::TlsServer* tls = nullptr;           // every connection speaks TLS when set; outlives the pool
  int64_t handshake_timeout_ms = 5000;              // a TLS handshake not done by then ends its connection
  const access::PasswordFile* passwords = nullptr;  // AUTHFILE's users; outlives the pool
};

class Worker;

class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();  // stops and joins the workers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts count workers, once; gives how many started. What is referred to
  // must outlive the pool.
  int Start(int count, const config::Settings& settings, store::ItemStore& store, ConversationFactory conversations,
            EngineOptions options = {});

  // Gives the connection to the next worker in turn; declines it when no
  // worker can take it.
  void HandOver(TChannel channel);

  // Ends every connection as the process's stop does and waits for the
  // workers to return. Connections handed over afterwards are declined. Any
  // thread may stop the pool, also while another hands a connection over.
  void Stop();

 private:
  platform::Wakeup stop_;  // stays raised once raised
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopping_{false};
  platform::Mutex stop_mutex_;
  std::vector<platform::JoinableThread> threads_ GUARDED_BY(stop_mutex_);
  size_t next_ = 0;  // the accepting thread's own
};

// The worker count when THREADS is not set: half the CPUs the process may
// run on, plus one.
int DefaultWorkerCount();

}  // namespace karvel::server
