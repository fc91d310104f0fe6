// TLS through OpenSSL: the server's context, loaded once at start-up from
// TLSCERT, TLSKEY and TLSCA, and one session per connection that the
// connection engine drives without ever waiting (handshake, receive, send,
// each reporting which readiness it needs next). Start-up owns the context;
// each session is used by the worker thread that serves its connection.
// TLS 1.2 is the oldest version taken; with TLSCA a client must present a
// certificate that one of its authorities signed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "config/settings.h"
#include "platform/sockets.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace karvel::access {

class TlsSession {
 public:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  Step Handshake();

  // As platform::ReceiveSome and platform::SendRangesSome.
  platform::IoResult Receive(char* buffer, size_t capacity);
  platform::IoResult Send(const platform::ByteRange* ranges, size_t count);

  // A receive or send that would block may wait for the other readiness
  // (the peer's key update, for one); these say so until it has gone on.
  bool ReceiveWantsWritable() const { return receive_wants_writable_; }
  bool SendWantsReadable() const { return send_wants_readable_; }

  // Tells the peer the session ends (close_notify), if the socket takes it now.
  void Shutdown();

 private:
  SSL* ssl_;
  bool receive_wants_writable_ = false;
  bool send_wants_readable_ = false;
  bool broken_ = false;  // after a failure nothing more may be sent, close_notify included
};

class TlsServer {
 public:
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // nullptr without TLSCERT and TLSKEY. Sets error to the start-up line's
  // text (without "! ") when the settings or a file cannot be used; the key
  // file's contents never appear in it.
  static std::unique_ptr<TlsServer> Load(const config::Settings& settings, std::string& error);

  // A session on the accepted socket; nullptr when OpenSSL has no memory.
  std::unique_ptr<TlsSession> NewSession(int socket) const;

 private:
  explicit TlsServer(SSL_CTX* context) : context_(context) {}
  SSL_CTX* context_;
};

// Whether any TLS setting is given at all.
bool TlsWanted(const config::Settings& settings);

}  // namespace karvel::access
