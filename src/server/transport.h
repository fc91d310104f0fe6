// How a connection's bytes travel: straight over the socket, or through a TLS
// session (access/tls.h) that first needs its handshake. The worker loop
// drives every connection through this one interface and never asks which
// kind it has; the transport tells it which readiness to wait for, since a
// TLS session may need the other one (the peer's key update, for one). Each
// transport is used by the worker thread that serves its connection; the
// socket stays its connection's.
#pragma once

#include <cstddef>
#include <memory>

#include "access/tls.h"
#include "platform/sockets.h"

namespace karvel::server {

// Readability and writability: what a connection waits for, or what a
// readiness event reported.
struct Readiness {
  bool readable = false;
  bool writable = false;
  bool operator==(const Readiness&) const = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Whether bytes may flow only after ContinueHandshake has said kDone.
  virtual bool NeedsHandshake() const = 0;
  enum class HandshakeStep { kDone, kWaiting, kFailed };
  virtual HandshakeStep ContinueHandshake() = 0;

  // As platform::ReceiveSome and platform::SendRangesSome.
  virtual platform::IoResult Receive(char* buffer, size_t capacity) = 0;
  virtual platform::IoResult Send(const platform::ByteRange* ranges, size_t count) = 0;

  // The readiness to register while the connection wants to receive
  // (wanted.readable) and send (wanted.writable); during the handshake, what
  // the handshake waits for.
  virtual Readiness Registration(Readiness wanted) const = 0;
  // Which of receiving (readable) and sending (writable) a readiness event
  // lets go on.
  virtual Readiness Unblocked(Readiness ready) const = 0;

  // Tells the peer the connection ends, where the transport has a way to;
  // the socket is closed afterwards by its owner.
  virtual void Shutdown() = 0;
};

// Both give nullptr when memory or a TLS session cannot be had.
std::unique_ptr<Transport> NewPlainTransport(int socket);
std::unique_ptr<Transport> NewTlsTransport(const access::TlsServer& tls, int socket);

}  // namespace karvel::server
