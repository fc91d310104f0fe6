#include "server/worker.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <queue>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/locks.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "protocol/conversation.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"

namespace karvel::server {
namespace {

using protocol::ReplyBuffer;
using stats::Counter;

constexpr uint64_t kStopToken = UINT64_MAX;
constexpr uint64_t kInboxToken = UINT64_MAX - 1;
constexpr size_t kReadBufferSize = size_t{64} * 1024;
constexpr size_t kEventsPerWait = 256;
constexpr size_t kWorkerStack = size_t{1024} * 1024;
constexpr int64_t kNever = INT64_MAX;
constexpr size_t kTimerSlack = 1024;

struct Connection {
  TChannel channel;
  std::unique_ptr<protocol::Conversation> conversation;
  std::unique_ptr<ReplyBuffer> unsent;      // replies the socket has not taken yet
  std::string unfed;                        // input held back while unsent replies are over the bound
  std::unique_ptr<access::TlsSession> tls;  // nullptr: plain text
  protocol::Ending ending;
  int64_t handshake_deadline_ms = kNever;  // while the TLS handshake is not done
  int64_t send_progress_ms = 0;            // when the socket last took bytes, while replies wait
  int64_t scheduled_ms = kNever;           // the earliest of this connection's timer entries
  uint64_t token = 0;
  bool reading = true;  // the interest registered in the event set
  bool writing = false;
  bool closing = false;  // waiting has ended: only sending is left
  bool handshaking = false;
  bool handshake_wants_write = false;
};

struct TimerEntry {
  int64_t at_ms;
  uint64_t token;
  bool operator>(const TimerEntry& other) const { return at_ms > other.at_ms; }
};

}  // namespace

class Worker {
 public:
  Worker(const config::Settings& settings, store::ItemStore& store, EngineOptions options)
      : settings_(settings), store_(store), options_(options), counters_(stats::NewCounters()) {}

  bool Prepare() {
    buffer_.reset(new (std::nothrow) char[kReadBufferSize]);
    if (!buffer_ || !set_.Usable() || !inbox_wakeup_.Usable()) return false;
    if (!set_.Add(inbox_wakeup_.Descriptor(), kInboxToken, true, false)) return false;
    const int stop = platform::StopDescriptor();
    return stop < 0 || set_.Add(stop, kStopToken, true, false);
  }

  static void* Body(void* worker) {
    static_cast<Worker*>(worker)->Run();
    return nullptr;
  }

  // Called by the accept loop's thread.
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

  size_t ConnectionCount() const { return connection_count_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    platform::ReadyEvent events[kEventsPerWait];
    for (;;) {
      const size_t count = set_.Wait(events, kEventsPerWait, WaitLimit());
      now_ms_ = platform::MonotonicMs();
      for (size_t i = 0; i < count; ++i) {
        if (events[i].token == kStopToken) {
          StopAll();
          return;
        }
        if (events[i].token == kInboxToken) {
          TakeInbox();
          continue;
        }
        Serve(events[i]);
      }
      RunTimers();
    }
  }

  void Serve(const platform::ReadyEvent& event) {
    try {
      Connection* c = Find(event.token);
      if (c == nullptr) return;
      if (c->handshaking) {
        ContinueHandshake(*c);
        return;
      }
      // A TLS receive or send may be waiting for the other readiness.
      const bool tls_send_waits = c->tls && c->tls->SendWantsReadable();
      const bool tls_receive_waits = c->tls && c->tls->ReceiveWantsWritable();
      if (event.writable || (event.readable && tls_send_waits)) OnWritable(*c);
      if (event.readable || (event.writable && tls_receive_waits)) {
        if (Connection* still = Find(event.token)) OnReadable(*still);
      }
    } catch (const std::bad_alloc&) {
      // Memory ran out for this connection's own buffers: it ends here, and
      // the server and every other connection go on.
      if (Connection* c = Find(event.token)) Abandon(*c);
    }
  }

  void Abandon(Connection& c) {
    c.unsent.reset();
    c.unfed.clear();
    c.conversation->Close(protocol::Ending{});
    Release(c);
  }

  // Connections -------------------------------------------------------------

  Connection* Find(uint64_t token) {
    const size_t slot = static_cast<uint32_t>(token);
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
        platform::CloseSocket(channel.Socket);
      }
    }
  }

  void TakeOn(TChannel& channel) {
    platform::PrepareConnectionSocket(channel.Socket);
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
    connection_count_.fetch_add(1, std::memory_order_relaxed);
    Schedule(*connection);
  }

  // A slot, the event registration and the conversation; nullptr when any of
  // them cannot be had, with nothing left behind.
  Connection* NewConnection(TChannel& channel) {
    size_t slot = 0;
    std::unique_ptr<Connection> connection(new (std::nothrow) Connection);
    if (!connection || !ReserveSlot(slot)) return nullptr;
    const uint64_t token = (static_cast<uint64_t>(++generation_) << 32) | slot;
    if (!set_.Add(channel.Socket, token, true, false)) return nullptr;
    const protocol::ConversationSetup setup{.socket = channel.Socket,
                                            .settings = settings_,
                                            .store = store_,
                                            .counters = counters_,
                                            .timeout_seconds = options_.timeout_seconds,
                                            .now_ms = platform::MonotonicMs(),
                                            .passwords = options_.passwords};
    connection->conversation = settings_.Protocol == config::Dialect::kMemcached
                                   ? protocol::MakeMemcachedConversation(setup)
                                   : protocol::MakeKarvelConversation(setup);
    if (!connection->conversation) {
      set_.Remove(channel.Socket);
      return nullptr;
    }
    if (options_.tls != nullptr) {
      connection->tls = options_.tls->NewSession(channel.Socket);
      if (!connection->tls) {
        set_.Remove(channel.Socket);
        return nullptr;
      }
      connection->handshaking = true;
      connection->handshake_deadline_ms = platform::MonotonicMs() + options_.handshake_timeout_ms;
    }
    connection->token = token;
    connection->channel = std::move(channel);
    slots_[slot] = std::move(connection);
    return slots_[slot].get();
  }

  bool ReserveSlot(size_t& slot) {
    try {
      if (free_slots_.empty()) {
        slots_.emplace_back();
        free_slots_.reserve(slots_.capacity());
        slot = slots_.size() - 1;
        return true;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    slot = free_slots_.back();
    free_slots_.pop_back();
    return true;
  }

  void Release(Connection& connection) {
    const size_t slot = static_cast<uint32_t>(connection.token);
    if (connection.tls) connection.tls->Shutdown();
    set_.Remove(connection.channel.Socket);
    // A plain close frees the socket number before the peer can see the end
    // (a shutdown first would tell the peer while the number is still taken),
    // so a client that connects again at once meets the same number and its
    // channel log, as with one thread per connection.
    platform::ClosePlain(connection.channel.Socket);
    connection.channel.Socket = -1;
    counters_.Subtract(Counter::kCurrConnections);
    connection_count_.fetch_sub(1, std::memory_order_relaxed);
    slots_[slot].reset();
    free_slots_.push_back(slot);  // never allocates: reserved as slots grew
    if (timers_.size() > 2 * ConnectionCount() + kTimerSlack) RebuildTimers();
  }

  // Entries of closed connections would otherwise stay until their time,
  // which for the idle limit is days away.
  void RebuildTimers() {
    std::vector<TimerEntry> live;
    for (const std::unique_ptr<Connection>& slot : slots_) {
      if (slot && slot->scheduled_ms != kNever) live.push_back({slot->scheduled_ms, slot->token});
    }
    timers_ = decltype(timers_)(std::greater<>(), std::move(live));
  }

  // Input ---------------------------------------------------------------------

  void OnReadable(Connection& c) {
    if (!c.reading) return;
    const platform::IoResult received = c.tls ? c.tls->Receive(buffer_.get(), kReadBufferSize)
                                              : platform::ReceiveSome(c.channel.Socket, buffer_.get(), kReadBufferSize);
    if (received.status == platform::IoStatus::kWouldBlock) return;
    if (received.status == platform::IoStatus::kClosed) {
      c.ending.remote_closed = true;
      EndWaiting(c);
      return;
    }
    if (received.status == platform::IoStatus::kFailed) {
      c.ending.io_error = true;
      EndWaiting(c);
      return;
    }
    const size_t n = received.bytes;
    counters_.Add(Counter::kBytesRead, static_cast<uint64_t>(n));
    // Bytes that come after the deadline are not taken: the wait had ended.
    if (now_ms_ > c.conversation->Deadline()) {
      c.ending.timed_out = true;
      EndWaiting(c);
      return;
    }
    Deliver(c, buffer_.get(), n);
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
    while (!out.Empty()) {
      platform::ByteRange ranges[64];
      const size_t count = out.Ranges(ranges, 64);
      const platform::IoResult sent =
          c.tls ? c.tls->Send(ranges, count) : platform::SendRangesSome(c.channel.Socket, ranges, count);
      if (sent.status == platform::IoStatus::kWouldBlock) break;
      if (sent.status != platform::IoStatus::kDone) {
        DropReplies(c, out);
        return false;
      }
      out.Consume(sent.bytes);
      counters_.Add(Counter::kBytesWritten, static_cast<uint64_t>(sent.bytes));
      c.send_progress_ms = now_ms_;
    }
    if (out.Empty()) {
      DropReplies(c, out);
      return true;
    }
    if (&out != &scratch_) return true;
    // The socket is full: the rest waits on the connection, and the clock of
    // the send limit starts.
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
    if (c.closing) {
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

  static bool BelowBound(const Connection& c) { return !c.unsent || c.unsent->Size() < protocol::kOutputBound; }

  // TLS handshake -------------------------------------------------------------

  // Nothing is fed to the conversation until the handshake is done; a
  // handshake that fails ends the connection as an I/O error, with nothing
  // sent on it.
  void ContinueHandshake(Connection& c) {
    switch (c.tls->Handshake()) {
      case access::TlsSession::Step::kDone:
        c.handshaking = false;
        c.handshake_wants_write = false;
        break;
      case access::TlsSession::Step::kWantRead:
        c.handshake_wants_write = false;
        break;
      case access::TlsSession::Step::kWantWrite:
        c.handshake_wants_write = true;
        break;
      case access::TlsSession::Step::kFailed:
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
    if (!c.closing && !c.conversation->Finished()) {
      ReplyBuffer& out = c.unsent ? *c.unsent : scratch_;
      c.conversation->WaitingEnded(out);
      if (c.ending.io_error)
        DropReplies(c, out);
      else if (!SendFrom(c, out))
        c.ending.io_error = true;
    }
    c.closing = true;
    if (c.ending.io_error && c.unsent) c.unsent.reset();
    if (!c.unsent) {
      Close(c);
      return;
    }
    Update(c);
  }

  void FinishSending(Connection& c) {
    c.closing = true;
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
      if (!c.closing && !c.conversation->Finished()) {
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
    bool reading = !c.closing && !c.conversation->Finished() && c.unfed.empty() && BelowBound(c);
    bool writing = c.unsent != nullptr;
    if (c.handshaking) {
      reading = !c.handshake_wants_write;
      writing = c.handshake_wants_write;
    } else if (c.tls) {
      reading = reading || (writing && c.tls->SendWantsReadable());
      writing = writing || (reading && c.tls->ReceiveWantsWritable());
    }
    if (reading != c.reading || writing != c.writing) {
      if (!set_.Change(c.channel.Socket, c.token, reading, writing)) {
        c.ending.io_error = true;
        c.unsent.reset();
        Close(c);
        return;
      }
      c.reading = reading;
      c.writing = writing;
    }
    Schedule(c);
  }

  int64_t DeadlineOf(const Connection& c) const {
    if (c.handshaking) return c.handshake_deadline_ms;
    int64_t deadline = c.closing ? kNever : c.conversation->Deadline();
    if (c.unsent) deadline = std::min(deadline, c.send_progress_ms + options_.send_timeout_ms);
    return deadline;
  }

  // Each connection has at most one live entry, at its earliest deadline; a
  // later deadline is found when the entry comes due, so moving a deadline
  // forward (every request does) costs nothing here.
  void Schedule(Connection& c) {
    const int64_t deadline = DeadlineOf(c);
    if (deadline >= c.scheduled_ms) return;
    try {
      timers_.push({deadline, c.token});
      c.scheduled_ms = deadline;
    } catch (const std::bad_alloc&) {
      // Left unscheduled, the connection's limit is checked with its next event.
    }
  }

  int64_t WaitLimit() const {
    if (timers_.empty()) return -1;
    const int64_t wait = timers_.top().at_ms - platform::MonotonicMs() + 1;
    return wait < 0 ? 0 : wait;
  }

  void RunTimers() {
    while (!timers_.empty() && timers_.top().at_ms < now_ms_) {
      const TimerEntry entry = timers_.top();
      timers_.pop();
      Connection* c = Find(entry.token);
      if (c == nullptr || c->scheduled_ms != entry.at_ms) continue;
      c->scheduled_ms = kNever;
      try {
        CheckLimits(*c);
      } catch (const std::bad_alloc&) {
        Abandon(*c);
      }
    }
  }

  void CheckLimits(Connection& c) {
    if (c.handshaking && now_ms_ > c.handshake_deadline_ms) {
      c.ending.timed_out = true;
      EndWaiting(c);
      return;
    }
    if (c.unsent && now_ms_ - c.send_progress_ms >= options_.send_timeout_ms) {
      c.ending.io_error = true;
      EndWaiting(c);
      return;
    }
    if (!c.closing && now_ms_ > c.conversation->Deadline()) {
      c.ending.timed_out = true;
      EndWaiting(c);
      return;
    }
    Schedule(c);
  }

  const config::Settings& settings_;
  store::ItemStore& store_;
  const EngineOptions options_;
  stats::Counters& counters_;
  platform::EventSet set_;
  platform::Wakeup inbox_wakeup_;
  std::unique_ptr<char[]> buffer_;
  ReplyBuffer scratch_;  // replies of the connection being served, until the socket takes them
  std::vector<std::unique_ptr<Connection>> slots_;
  std::vector<size_t> free_slots_;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  uint32_t generation_ = 0;
  int64_t now_ms_ = 0;
  std::atomic<size_t> connection_count_{0};

  platform::Mutex inbox_mutex_;
  std::vector<TChannel> inbox_ GUARDED_BY(inbox_mutex_);
};

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() = default;

int WorkerPool::Start(int count, const config::Settings& settings, store::ItemStore& store, EngineOptions options) {
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker(settings, store, options));
    if (!worker || !worker->Prepare()) continue;
    if (!platform::StartThread(Worker::Body, worker.get(), kWorkerStack)) continue;
    workers_.push_back(worker.release());
  }
  return static_cast<int>(workers_.size());
}

void WorkerPool::HandOver(TChannel channel) {
  for (size_t tried = 0; tried < workers_.size(); ++tried) {
    Worker* worker = workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    if (worker->Offer(channel)) return;
  }
  Decline(channel);
}

std::vector<size_t> WorkerPool::ConnectionCounts() const {
  std::vector<size_t> counts;
  for (const Worker* worker : workers_) counts.push_back(worker->ConnectionCount());
  return counts;
}

// Half the CPUs and one more: the clients of a cache share its machine or its
// network stack, and measured here (15 CPUs, and 2) more workers only added
// wake-ups while fewer left requests waiting.
int DefaultWorkerCount() { return platform::UsableCpuCount() / 2 + 1; }

}  // namespace karvel::server
