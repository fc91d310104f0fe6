#include "server/worker.h"

#include <array>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/locks.h"
#include "platform/sockets.h"
#include "protocol/reply_buffer.h"
#include "server/connection.h"
#include "server/timer_queue.h"
#include "server/transport.h"
#include "stats/counters.h"

namespace karvel::server {
namespace {

using protocol::ReplyBuffer;
using stats::Counter;

constexpr uint64_t kStopToken = UINT64_MAX;
constexpr uint64_t kInboxToken = UINT64_MAX - 1;
constexpr size_t kReadBufferSize = size_t{64} * 1024;
// A connection sends at most about this much in one turn; the rest waits for
// the next, so that a fast reader of a large value shares its worker with
// the other connections instead of holding it for the whole value.
constexpr size_t kSendTurnBytes = size_t{1024} * 1024;
constexpr size_t kReadTurnBytes = size_t{1024} * 1024;
constexpr size_t kWorkerStack = size_t{1024} * 1024;
// Connections that one wait finds ready are read first and fed afterwards,
// so that the store readies their lookups together: each lookup is a cache
// miss, and misses taken one after another cost their latency each. A
// connection reads at most a slice of the batch's buffer this way; one that
// fills it reads on as usual once it has been fed.
constexpr size_t kBatchConnections = 32;
constexpr size_t kBatchSliceBytes = 2048;
// Stale timer entries tolerated beyond two per connection before they are
// pruned.
constexpr size_t kTimerSlack = 1024;

// A token is the connection's slot in its low half and a generation in its
// high half, so a token of a closed connection never finds its successor.
size_t SlotOf(uint64_t token) { return static_cast<uint32_t>(token); }

}  // namespace

class Worker {
 public:
  Worker(const config::Settings& settings, store::ItemStore& store, ConversationFactory conversations,
         EngineOptions options)
      : settings_(settings),
        store_(store),
        conversations_(conversations),
        options_(options),
        counters_(stats::NewCounters()),
        listing_(stats::NewConnectionTable()) {}

  // The pool's stop and the process's stop both end the loop.
  bool Prepare(int pool_stop) {
    buffer_.reset(new (std::nothrow) char[kReadBufferSize]);
    batch_buffer_.reset(new (std::nothrow) char[kBatchConnections * kBatchSliceBytes]);
    if (!buffer_ || !batch_buffer_ || !set_.Usable() || !inbox_wakeup_.Usable()) return false;
    if (!set_.Add(inbox_wakeup_.Descriptor(), kInboxToken, true, false)) return false;
    if (!set_.Add(pool_stop, kStopToken, true, false)) return false;
    const int process_stop = platform::StopDescriptor();
    return process_stop < 0 || set_.Add(process_stop, kStopToken, true, false);
  }

  static void* Body(void* worker) {
    static_cast<Worker*>(worker)->Run();
    return nullptr;
  }

  // Called by the thread that hands connections over.
  bool Offer(TChannel& channel) {
    bool was_empty = false;
    try {
      platform::MutexLock lock(inbox_mutex_);
      was_empty = inbox_.empty();
      inbox_.push_back(std::move(channel));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (was_empty) inbox_wakeup_.Raise();
    return true;
  }

 private:
  void Run() {
    platform::ReadyEvent events[platform::kMaxEventsPerWait];
    for (;;) {
      const size_t count = set_.Wait(events, platform::kMaxEventsPerWait, timers_.WaitLimit(platform::MonotonicMs()));
      now_ms_ = platform::MonotonicMs();
      const bool batching = count > 1;
      if (batching) ReadyConnections(events, count);
      for (size_t i = 0; i < count; ++i) {
        if (events[i].token == kStopToken) {
          ServeBatch();
          StopAll();
          return;
        }
        if (events[i].token == kInboxToken) {
          TakeInbox();
          continue;
        }
        if (batching && TakeIntoBatch(events[i])) continue;
        Serve(events[i]);
      }
      ServeBatch();
      RunTimers();
    }
  }

  void Serve(const platform::ReadyEvent& event) {
    try {
      Connection* c = Find(event.token);
      if (c == nullptr) return;
      if (c->phase == Phase::kHandshake) {
        ContinueHandshake(*c);
        return;
      }
      const Readiness unblocked = c->transport->Unblocked({event.readable, event.writable});
      if (unblocked.writable) OnWritable(*c);
      if (unblocked.readable) ReadTurn(event.token);
    } catch (const std::bad_alloc&) {
      AbandonIfOpen(event.token);
    }
  }

  // Batched reads ---------------------------------------------------------------

  struct BatchEntry {
    uint64_t token;
    platform::IoResult received;
  };

  // Between two requests of a connection the kernel's work pushes its state
  // out of the cache: the state of every connection ready is asked for at
  // once, then what it points to, instead of one miss after another.
  void ReadyConnections(const platform::ReadyEvent* events, size_t count) const {
    for (size_t i = 0; i < count; ++i) {
      if (const Connection* c = Slotted(events[i].token)) {
        __builtin_prefetch(&c->transport);
        __builtin_prefetch(&c->token);
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (const Connection* c = Slotted(events[i].token)) {
        __builtin_prefetch(c->transport.get());
        __builtin_prefetch(c->conversation.get());
      }
    }
  }

  // The connection in the token's slot, of this generation or not.
  const Connection* Slotted(uint64_t token) const {
    const size_t slot = SlotOf(token);
    return slot < slots_.size() ? slots_[slot].get() : nullptr;
  }

  char* BatchSlice(size_t index) { return batch_buffer_.get() + index * kBatchSliceBytes; }

  // Reads a connection that is ready only to be read into the batch; false
  // for any other event, which is served at once.
  bool TakeIntoBatch(const platform::ReadyEvent& event) {
    Connection* c = Find(event.token);
    if (c == nullptr || c->phase != Phase::kServing || !c->registered.readable) return false;
    if (c->transport->Unblocked({event.readable, event.writable}) != Readiness{.readable = true}) return false;
    if (batch_size_ == kBatchConnections) ServeBatch();
    char* const slice = BatchSlice(batch_size_);
    try {
      batch_[batch_size_] = {event.token, c->transport->Receive(slice, kBatchSliceBytes)};
    } catch (const std::bad_alloc&) {
      AbandonIfOpen(event.token);
      return true;
    }
    ++batch_size_;
    return true;
  }

  void ServeBatch() {
    const size_t size = std::exchange(batch_size_, 0);
    ReadyBatchLookups(size);
    for (size_t i = 0; i < size; ++i) {
      const uint64_t token = batch_[i].token;
      try {
        Connection* c = Find(token);
        if (c == nullptr) continue;
        if (TakeReceived(*c, batch_[i].received, BatchSlice(i)) == kBatchSliceBytes) ReadTurn(token);
      } catch (const std::bad_alloc&) {
        AbandonIfOpen(token);
      }
    }
  }

  void ReadyBatchLookups(size_t size) {
    std::array<std::string_view, kBatchConnections> keys;
    size_t count = 0;
    for (size_t i = 0; i < size; ++i) {
      if (batch_[i].received.status != platform::IoStatus::kDone) continue;
      const Connection* c = Find(batch_[i].token);
      if (c == nullptr) continue;
      const std::string_view key = c->conversation->LoneLookupKey(BatchSlice(i), batch_[i].received.bytes);
      if (!key.empty()) keys[count++] = key;
    }
    if (count > 1) store_.Prefetch({keys.data(), count});
  }

  // Memory ran out for this connection's own buffers: it ends here, and the
  // server and every other connection go on.
  void AbandonIfOpen(uint64_t token) {
    Connection* c = Find(token);
    if (c == nullptr) return;
    c->unsent.reset();
    c->unfed.clear();
    c->conversation->Close(protocol::Ending{});
    Release(*c);
  }

  // Connections -------------------------------------------------------------

  Connection* Find(uint64_t token) {
    const size_t slot = SlotOf(token);
    if (slot >= slots_.size() || !slots_[slot] || slots_[slot]->token != token) return nullptr;
    return slots_[slot].get();
  }

  void TakeInbox() {
    inbox_wakeup_.Drain();
    std::vector<TChannel> arrived;
    {
      platform::MutexLock lock(inbox_mutex_);
      arrived.swap(inbox_);
    }
    for (TChannel& channel : arrived) {
      try {
        TakeOn(channel);
      } catch (const std::bad_alloc&) {
        // Not even the decline's line could be had: the connection just closes.
        channel.Socket.ShutDownAndClose();
      }
    }
  }

  void TakeOn(TChannel& channel) {
    platform::PrepareConnectionSocket(channel.Socket.Descriptor());
    Connection* connection = NewConnection(channel);
    if (connection == nullptr) {
      counters_.Add(Counter::kDeclinedConnections);
      Decline(channel);
      return;
    }
    try {
      ReportAccepted(connection->channel);
    } catch (const std::bad_alloc&) {
      // The connection is served; only its console line is lost.
    }
    counters_.Add(Counter::kCurrConnections);
    counters_.Add(Counter::kTotalConnections);
    ++connection_count_;
    List(*connection);
    Schedule(*connection);
  }

  // A slot, the event registration, the transport and the conversation;
  // nullptr when any of them cannot be had, with nothing left behind.
  Connection* NewConnection(TChannel& channel) {
    std::unique_ptr<Connection> connection(new (std::nothrow) Connection);
    size_t slot = 0;
    if (!connection || !ReserveSlot(slot)) return nullptr;
    const int socket = channel.Socket.Descriptor();
    const uint64_t token = (static_cast<uint64_t>(++generation_) << 32) | slot;
    if (!set_.Add(socket, token, true, false)) {
      free_slots_.push_back(slot);
      return nullptr;
    }
    connection->transport =
        options_.tls != nullptr ? NewTlsTransport(*options_.tls, socket) : NewPlainTransport(socket);
    if (connection->transport) connection->conversation = conversations_(Setup(socket));
    if (!connection->conversation) {
      set_.Remove(socket);
      free_slots_.push_back(slot);
      return nullptr;
    }
    if (connection->transport->NeedsHandshake()) {
      connection->phase = Phase::kHandshake;
      connection->handshake_deadline_ms = platform::MonotonicMs() + options_.handshake_timeout_ms;
    }
    connection->token = token;
    connection->receive_progress_ms = platform::MonotonicMs();
    connection->channel = std::move(channel);
    slots_[slot] = std::move(connection);
    return slots_[slot].get();
  }

  // A connection the listing has no room for is served all the same, only
  // left out of it.
  void List(Connection& c) {
    c.listed.SetTexts(c.channel.Socket.Descriptor(), c.channel.ListedPeer, c.channel.ListedListener);
    c.listed.SetLastRequest(now_ms_ / 1000);
    c.listed.SetState(ListedState(c));
    listing_.List(c.listed);
  }

  protocol::ConversationSetup Setup(int socket) {
    return {.socket = socket,
            .settings = settings_,
            .store = store_,
            .counters = counters_,
            .timeout_seconds = options_.timeout_seconds,
            .now_ms = platform::MonotonicMs(),
            .passwords = options_.passwords};
  }

  // free_slots_ is kept as large as slots_, so giving a slot back never
  // allocates.
  bool ReserveSlot(size_t& slot) {
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
      return true;
    }
    try {
      slots_.emplace_back();
      free_slots_.reserve(slots_.capacity());
    } catch (const std::bad_alloc&) {
      if (slots_.size() > free_slots_.capacity()) slots_.pop_back();
      return false;
    }
    slot = slots_.size() - 1;
    return true;
  }

  void Release(Connection& connection) {
    const size_t slot = SlotOf(connection.token);
    listing_.Unlist(connection.listed);
    connection.transport->Shutdown();
    set_.Remove(connection.channel.Socket.Descriptor());
    // A plain close frees the socket number before the peer can see the end
    // (a shutdown first would tell the peer while the number is still taken),
    // so a client that connects again at once meets the same number and its
    // channel log, as with one thread per connection.
    connection.channel.Socket.Close();
    counters_.Subtract(Counter::kCurrConnections);
    --connection_count_;
    slots_[slot].reset();
    free_slots_.push_back(slot);
    // Entries of closed connections would otherwise stay until their time,
    // which for the idle limit is days away.
    if (timers_.Size() > 2 * connection_count_ + kTimerSlack) {
      timers_.Prune([this](const TimerEntry& entry) { return IsCurrent(entry); });
    }
  }

  // Input ---------------------------------------------------------------------

  // While a data block arrives, a connection reads on up to kReadTurnBytes in
  // one turn: read a buffer per readiness event, a large value came in at a
  // fifth of the socket's speed.
  void ReadTurn(uint64_t token) {
    size_t read_this_turn = 0;
    for (;;) {
      Connection* c = Find(token);
      if (c == nullptr) return;
      const size_t received = OnReadable(*c);
      read_this_turn += received;
      if (received < kReadBufferSize || read_this_turn >= kReadTurnBytes) return;
      c = Find(token);
      if (c == nullptr || !c->conversation->ReceivingData()) return;
    }
  }

  // The bytes taken from the socket; 0 when none were, or the connection ended.
  size_t OnReadable(Connection& c) {
    if (!c.registered.readable) return 0;
    return TakeReceived(c, c.transport->Receive(buffer_.get(), kReadBufferSize), buffer_.get());
  }

  // What a receive into data brought: the bytes fed, or the connection's end.
  // Gives the bytes taken; 0 when there were none, or the connection ended.
  size_t TakeReceived(Connection& c, const platform::IoResult& received, const char* data) {
    if (received.status == platform::IoStatus::kWouldBlock) return 0;
    if (received.status == platform::IoStatus::kClosed) {
      c.ending.remote_closed = true;
      EndWaiting(c);
      return 0;
    }
    if (received.status == platform::IoStatus::kFailed) {
      c.ending.io_error = true;
      EndWaiting(c);
      return 0;
    }
    const size_t n = received.bytes;
    counters_.Add(Counter::kBytesRead, static_cast<uint64_t>(n));
    c.receive_progress_ms = now_ms_;
    // Bytes that come after the deadline are not taken: the wait had ended.
    if (now_ms_ > c.conversation->Deadline()) {
      c.ending.timed_out = true;
      EndWaiting(c);
      return 0;
    }
    Deliver(c, data, n);
    return n;
  }

  // Feeds the bytes, sends the replies, and goes on with input held back for
  // as long as the socket keeps taking replies.
  void Deliver(Connection& c, const char* data, size_t size) {
    std::string held;
    for (;;) {
      if (!FeedOnce(c, data, size)) return;
      if (c.conversation->Finished()) {
        FinishSending(c);
        return;
      }
      if (c.unfed.empty() || !BelowBound(c)) break;
      held.swap(c.unfed);
      c.unfed.clear();
      data = held.data();
      size = held.size();
    }
    Update(c);
  }

  // False when the connection has ended.
  bool FeedOnce(Connection& c, const char* data, size_t size) {
    ReplyBuffer& out = c.unsent ? *c.unsent : scratch_;
    c.fed = true;
    c.listed.SetLastRequest(now_ms_ / 1000);
    const size_t taken = c.conversation->Feed(data, size, now_ms_, out);
    if (taken < size && !c.conversation->Finished()) {
      try {
        c.unfed.append(data + taken, size - taken);
      } catch (const std::bad_alloc&) {
        c.ending.io_error = true;
      }
    }
    if (!SendFrom(c, out) || c.ending.io_error) {
      c.ending.io_error = true;
      EndWaiting(c);
      return false;
    }
    return true;
  }

  // Output --------------------------------------------------------------------

  // Sends what the socket takes now; what it does not take stays on the
  // connection. False when the replies cannot be delivered.
  bool SendFrom(Connection& c, ReplyBuffer& out) {
    size_t sent_this_turn = 0;
    while (!out.Empty() && sent_this_turn < kSendTurnBytes) {
      platform::ByteRange ranges[platform::kMaxRangesPerSend];
      const size_t count = out.Ranges(ranges, platform::kMaxRangesPerSend);
      const platform::IoResult sent = c.transport->Send(ranges, count);
      if (sent.status == platform::IoStatus::kWouldBlock) break;
      if (sent.status != platform::IoStatus::kDone) {
        DropReplies(c, out);
        return false;
      }
      out.Consume(sent.bytes);
      sent_this_turn += sent.bytes;
      counters_.Add(Counter::kBytesWritten, static_cast<uint64_t>(sent.bytes));
      c.send_progress_ms = now_ms_;
    }
    if (out.Empty()) {
      DropReplies(c, out);
      return true;
    }
    if (&out != &scratch_) return true;
    // The socket is full, or the turn is over: the rest waits on the
    // connection, and the clock of the send limit starts.
    c.unsent.reset(new (std::nothrow) ReplyBuffer);
    if (!c.unsent) {
      DropReplies(c, out);
      return false;
    }
    c.unsent->TakeUnsent(scratch_);
    c.send_progress_ms = now_ms_;
    return true;
  }

  void DropReplies(Connection& c, ReplyBuffer& out) {
    if (&out == &scratch_) {
      scratch_.Clear(true);
    } else {
      c.unsent.reset();
    }
  }

  void OnWritable(Connection& c) {
    if (!c.unsent) return;
    if (!SendFrom(c, *c.unsent)) {
      c.ending.io_error = true;
      EndWaiting(c);
      return;
    }
    if (c.phase == Phase::kDraining) {
      if (!c.unsent) Close(c);
      return;
    }
    if (!c.unfed.empty() && BelowBound(c)) {
      std::string held;
      held.swap(c.unfed);
      Deliver(c, held.data(), held.size());
      return;
    }
    Update(c);
  }

  // Handshake -----------------------------------------------------------------

  // Nothing is fed to the conversation until the handshake is done; a
  // handshake that fails ends the connection as an I/O error, with nothing
  // sent on it.
  void ContinueHandshake(Connection& c) {
    switch (c.transport->ContinueHandshake()) {
      case Transport::HandshakeStep::kDone:
        c.phase = Phase::kServing;
        break;
      case Transport::HandshakeStep::kWaiting:
        break;
      case Transport::HandshakeStep::kFailed:
        c.ending.io_error = true;
        EndWaiting(c);
        return;
    }
    Update(c);
  }

  // Endings -------------------------------------------------------------------

  // Waiting for input is over (the peer closed, an error, the deadline, the
  // stop): the conversation handles what it had, its replies go out, and the
  // connection closes once they are sent or cannot be.
  void EndWaiting(Connection& c) {
    if (Waiting(c)) {
      ReplyBuffer& out = c.unsent ? *c.unsent : scratch_;
      c.conversation->WaitingEnded(out);
      if (c.ending.io_error)
        DropReplies(c, out);
      else if (!SendFrom(c, out))
        c.ending.io_error = true;
    }
    c.phase = Phase::kDraining;
    if (c.ending.io_error && c.unsent) c.unsent.reset();
    if (!c.unsent) {
      Close(c);
      return;
    }
    Update(c);
  }

  void FinishSending(Connection& c) {
    c.phase = Phase::kDraining;
    c.unfed.clear();
    if (!c.unsent) {
      Close(c);
      return;
    }
    Update(c);
  }

  void Close(Connection& c) {
    if (c.ending.timed_out) counters_.Add(Counter::kTimeoutEndings);
    if (c.ending.io_error) counters_.Add(Counter::kIoErrorEndings);
    c.conversation->Close(c.ending);
    Release(c);
  }

  // A stopping server sends nothing that the socket does not take at once.
  void StopAll() {
    for (std::unique_ptr<Connection>& slot : slots_) {
      if (!slot) continue;
      Connection& c = *slot;
      if (Waiting(c)) {
        ReplyBuffer& out = c.unsent ? *c.unsent : scratch_;
        c.conversation->WaitingEnded(out);
        if (!SendFrom(c, out)) c.ending.io_error = true;
      } else if (c.unsent && !SendFrom(c, *c.unsent)) {
        c.ending.io_error = true;
      }
      if (c.unsent) c.ending.io_error = true;
      c.unsent.reset();
      Close(c);
    }
  }

  // Interest and timers ------------------------------------------------------

  void Update(Connection& c) {
    const Readiness wanted = Wanted(c);
    // Time spent holding input back is not the client's stall.
    if (wanted.readable && !c.reading) c.receive_progress_ms = now_ms_;
    c.reading = wanted.readable;
    const Readiness interest = c.transport->Registration(wanted);
    if (interest != c.registered) {
      if (!set_.Change(c.channel.Socket.Descriptor(), c.token, interest.readable, interest.writable)) {
        c.ending.io_error = true;
        c.unsent.reset();
        Close(c);
        return;
      }
      c.registered = interest;
    }
    c.listed.SetState(ListedState(c));
    Schedule(c);
  }

  // Each connection has at most one current entry, at its earliest deadline;
  // a later deadline is found when the entry comes due, so moving a deadline
  // forward (every request does) costs nothing here.
  void Schedule(Connection& c) {
    const int64_t deadline = DeadlineOf(c, options_.stall_timeout_ms);
    if (deadline >= c.scheduled_ms) return;
    // Left unscheduled when memory runs out, the connection's limit is
    // checked with its next event.
    if (timers_.Add({deadline, c.token})) c.scheduled_ms = deadline;
  }

  bool IsCurrent(const TimerEntry& entry) {
    const Connection* c = Find(entry.token);
    return c != nullptr && c->scheduled_ms == entry.at_ms;
  }

  void RunTimers() {
    while (const std::optional<TimerEntry> entry = timers_.TakeDue(now_ms_)) {
      if (!IsCurrent(*entry)) continue;
      Connection& c = *Find(entry->token);
      c.scheduled_ms = kNever;
      try {
        CheckLimits(c);
      } catch (const std::bad_alloc&) {
        AbandonIfOpen(entry->token);
      }
    }
  }

  void CheckLimits(Connection& c) {
    if (c.phase == Phase::kHandshake && now_ms_ > c.handshake_deadline_ms) {
      c.ending.timed_out = true;
      EndWaiting(c);
      return;
    }
    if (c.unsent && now_ms_ - c.send_progress_ms >= options_.stall_timeout_ms) {
      c.ending.io_error = true;
      EndWaiting(c);
      return;
    }
    if (now_ms_ >= DataDeadlineOf(c, options_.stall_timeout_ms)) {
      c.ending.timed_out = true;
      EndWaiting(c);
      return;
    }
    if (c.phase != Phase::kDraining && now_ms_ > c.conversation->Deadline()) {
      c.ending.timed_out = true;
      EndWaiting(c);
      return;
    }
    Schedule(c);
  }

  const config::Settings& settings_;
  store::ItemStore& store_;
  const ConversationFactory conversations_;
  const EngineOptions options_;
  stats::Counters& counters_;
  stats::ConnectionTable& listing_;
  platform::EventSet set_;
  platform::Wakeup inbox_wakeup_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> batch_buffer_;  // kBatchConnections slices of kBatchSliceBytes
  BatchEntry batch_[kBatchConnections]{};
  size_t batch_size_ = 0;
  ReplyBuffer scratch_;  // replies of the connection being served, until the socket takes them
  std::vector<std::unique_ptr<Connection>> slots_;
  std::vector<size_t> free_slots_;
  TimerQueue timers_;
  uint32_t generation_ = 0;
  int64_t now_ms_ = 0;
  size_t connection_count_ = 0;

  platform::Mutex inbox_mutex_;
  std::vector<TChannel> inbox_ GUARDED_BY(inbox_mutex_);
};

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() { Stop(); }

int WorkerPool::Start(int count, const config::Settings& settings, store::ItemStore& store,
                      ConversationFactory conversations, EngineOptions options) {
  platform::MutexLock lock(stop_mutex_);
  if (!workers_.empty() || !stop_.Usable() || count <= 0) return 0;
  try {
    workers_.reserve(static_cast<size_t>(count));
    threads_.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker(settings, store, conversations, options));
    if (!worker || !worker->Prepare(stop_.Descriptor())) continue;
    platform::JoinableThread thread;
    if (!thread.Start(Worker::Body, worker.get(), kWorkerStack)) continue;
    threads_.push_back(std::move(thread));  // both reserved: neither throws
    workers_.push_back(std::move(worker));
  }
  return static_cast<int>(workers_.size());
}

void WorkerPool::HandOver(TChannel channel) {
  if (stopping_.load()) {
    Decline(channel);
    return;
  }
  for (size_t tried = 0; tried < workers_.size(); ++tried) {
    Worker& worker = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    if (worker.Offer(channel)) return;
  }
  Decline(channel);
}

// The workers themselves stay: the accepting thread may be in HandOver
// while another thread stops the pool, and a connection it offers a stopped
// worker then waits in that worker's inbox until the process ends.
void WorkerPool::Stop() {
  platform::MutexLock lock(stop_mutex_);
  stopping_.store(true);
  stop_.Raise();
  for (platform::JoinableThread& thread : threads_) thread.Join();
  threads_.clear();
}

// Half the CPUs and one more: the clients of a cache share its machine or its
// network stack, and measured here (15 CPUs, and 2) more workers only added
// wake-ups while fewer left requests waiting.
int DefaultWorkerCount() { return platform::UsableCpuCount() / 2 + 1; }

}  // namespace karvel::server
