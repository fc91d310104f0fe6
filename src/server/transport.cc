/*
 * Gives the worker loop two ways to move a connection's bytes: straight through the platform's
 * socket calls, or through a TLS session. The plain way keeps no state beyond the descriptor and
 * passes readiness through unchanged. The TLS way must finish its handshake first, and then
 * translates between what the worker wants to do and what the session waits for, in both
 * directions.
 */
#include "server/transport.h"

#include <new>
#include <utility>

namespace karvel::server {
namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int socket) : socket_(socket) {}

  bool NeedsHandshake() const override { return false; }
  HandshakeStep ContinueHandshake() override { return HandshakeStep::kDone; }
  platform::IoResult Receive(char* buffer, size_t capacity) override {
    return platform::ReceiveSome(socket_, buffer, capacity);
  }
  platform::IoResult Send(const platform::ByteRange* ranges, size_t count) override {
    return platform::SendRangesSome(socket_, ranges, count);
  }
  Readiness Registration(Readiness wanted) const override { return wanted; }
  Readiness Unblocked(Readiness ready) const override { return ready; }
  // Nothing to send here: the worker closes the socket right after this call.
  void Shutdown() override {}

 private:
  int socket_;
};

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(std::unique_ptr<access::TlsSession> session) : session_(std::move(session)) {}

  bool NeedsHandshake() const override { return true; }

  HandshakeStep ContinueHandshake() override {
    switch (session_->Handshake()) {
      case access::TlsSession::Step::kDone:
        handshake_done_ = true;
        return HandshakeStep::kDone;
      case access::TlsSession::Step::kWantRead:
        handshake_wants_write_ = false;
        return HandshakeStep::kWaiting;
      case access::TlsSession::Step::kWantWrite:
        handshake_wants_write_ = true;
        return HandshakeStep::kWaiting;
      case access::TlsSession::Step::kFailed:
        break;
    }
    return HandshakeStep::kFailed;
  }

  platform::IoResult Receive(char* buffer, size_t capacity) override { return session_->Receive(buffer, capacity); }
  platform::IoResult Send(const platform::ByteRange* ranges, size_t count) override {
    return session_->Send(ranges, count);
  }

  Readiness Registration(Readiness wanted) const override {
    // Until the handshake is done, wanted is ignored and exactly one direction is registered, at
    // first readability, as the worker registers a new socket.
    if (!handshake_done_) return {!handshake_wants_write_, handshake_wants_write_};
    // A connection that only sends, wanted {false, true}, registers {true, true} while its send
    // waits for input from the peer.
    const bool readable = wanted.readable || (wanted.writable && session_->SendWantsReadable());
    return {readable, wanted.writable || (readable && session_->ReceiveWantsWritable())};
  }

  // The inverse of Registration: a readable event while a send waits for input gives {true, true},
  // so the worker resumes sending, then reads.
  Readiness Unblocked(Readiness ready) const override {
    return {ready.readable || (ready.writable && session_->ReceiveWantsWritable()),
            ready.writable || (ready.readable && session_->SendWantsReadable())};
  }

  void Shutdown() override { session_->Shutdown(); }

 private:
  std::unique_ptr<access::TlsSession> session_;
  bool handshake_done_ = false;
  bool handshake_wants_write_ = false;
};

}  // namespace

std::unique_ptr<Transport> NewPlainTransport(int socket) {
  return std::unique_ptr<Transport>(new (std::nothrow) PlainTransport(socket));
}

std::unique_ptr<Transport> NewTlsTransport(const access::TlsServer& tls, int socket) {
  std::unique_ptr<access::TlsSession> session = tls.NewSession(socket);
  if (!session) return nullptr;
  // If this allocation fails, no constructor runs and the local session is still freed on return.
  return std::unique_ptr<Transport>(new (std::nothrow) TlsTransport(std::move(session)));
}

}  // namespace karvel::server
