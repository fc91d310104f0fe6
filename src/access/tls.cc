#include "access/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace karvel::access {
namespace {

// The largest plaintext of one record. Receiving only while this much room
// is left means every record is taken whole, so OpenSSL never holds
// decrypted bytes that the socket's readiness would not announce.
constexpr size_t kRecordSize = 16384;

// Small replies are gathered into one record rather than one each, in a
// buffer of the sending thread's own. Only a pointer lives in thread-local
// storage: glibc carves that storage from every thread's stack, the
// keyboard thread's small one included.
char* GatherBuffer() {
  thread_local char* buffer = new (std::nothrow) char[kRecordSize];
  return buffer;
}

// A key file that asks for a passphrase is refused rather than prompting
// on the console.
int NoPassphrase(char*, int, int, void*) { return 0; }

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextHandle = std::unique_ptr<SSL_CTX, ContextDeleter>;

ContextHandle NewContext() {
  ContextHandle context(SSL_CTX_new(TLS_server_method()));
  if (!context) return context;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Clients of a cache often close without close_notify: that is a close,
  // not an error. KTLS lets the kernel encrypt large values where it can.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                                         SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_ENABLE_KTLS);
  // Partial writes fit the engine's resumable sends; the reply buffer's
  // ranges may move between a blocked write and its retry; idle sessions
  // give their buffers back.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(context.get(), NoPassphrase);
  return context;
}

// Empty when the files fit together; otherwise the line's text.
std::string UseFiles(SSL_CTX* context, const config::Settings& settings) {
  // The key goes in first: set after it, a certificate that does not fit
  // is still taken and only the check below tells.
  if (SSL_CTX_use_PrivateKey_file(context, settings.TlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "TLS key " + settings.TlsKey + " cannot be read";
  }
  if (SSL_CTX_use_certificate_chain_file(context, settings.TlsCert.c_str()) != 1) {
    return "TLS certificate " + settings.TlsCert + " cannot be read";
  }
  if (SSL_CTX_check_private_key(context) != 1) return "TLS key " + settings.TlsKey + " does not fit the certificate";
  if (settings.TlsCa.empty()) return {};
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.TlsCa.c_str());
  if (names == nullptr || SSL_CTX_load_verify_locations(context, settings.TlsCa.c_str(), nullptr) != 1) {
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    return "TLS CA " + settings.TlsCa + " cannot be read";
  }
  SSL_CTX_set_client_CA_list(context, names);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

}  // namespace

bool TlsWanted(const config::Settings& settings) {
  return !settings.TlsCert.empty() || !settings.TlsKey.empty() || !settings.TlsCa.empty();
}

std::unique_ptr<TlsServer> TlsServer::Load(const config::Settings& settings, std::string& error) {
  error.clear();
  if (!TlsWanted(settings)) return nullptr;
  if (settings.TlsCert.empty() || settings.TlsKey.empty()) {
    error = "TLS needs both TLSCERT and TLSKEY";
    return nullptr;
  }
  ContextHandle context = NewContext();
  if (!context) {
    error = "TLS cannot be set up";
    return nullptr;
  }
  error = UseFiles(context.get(), settings);
  ERR_clear_error();
  if (!error.empty()) return nullptr;
  return std::unique_ptr<TlsServer>(new TlsServer(context.release()));
}

TlsServer::~TlsServer() { SSL_CTX_free(context_); }

std::unique_ptr<TlsSession> TlsServer::NewSession(int socket) const {
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) return nullptr;
  std::unique_ptr<TlsSession> session(new (std::nothrow) TlsSession(ssl));
  if (!session) {
    SSL_free(ssl);
    return nullptr;
  }
  if (!platform::MakeNonBlocking(socket) || SSL_set_fd(ssl, socket) != 1) return nullptr;
  SSL_set_accept_state(ssl);
  return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Step TlsSession::Handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Step::kDone;
  const int error = SSL_get_error(ssl_, result);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  broken_ = true;
  return Step::kFailed;
}

platform::IoResult TlsSession::Receive(char* buffer, size_t capacity) {
  size_t filled = 0;
  receive_wants_writable_ = false;
  while (filled == 0 || capacity - filled >= kRecordSize) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer + filled, static_cast<int>(std::min<size_t>(capacity - filled, INT32_MAX)));
    if (n > 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    // What came before a would-block or an end is handed over first; the
    // next receive meets the end again.
    if (filled > 0) break;
    if (error == SSL_ERROR_WANT_READ) return {platform::IoStatus::kWouldBlock};
    if (error == SSL_ERROR_WANT_WRITE) {
      receive_wants_writable_ = true;
      return {platform::IoStatus::kWouldBlock};
    }
    if (error == SSL_ERROR_ZERO_RETURN) return {platform::IoStatus::kClosed};
    broken_ = true;
    return {platform::IoStatus::kFailed};
  }
  return {platform::IoStatus::kDone, filled};
}

platform::IoResult TlsSession::Send(const platform::ByteRange* ranges, size_t count) {
  // A blocked write is retried with the same leading bytes and at least as
  // many of them: the reply buffer only grows at its end until bytes are taken.
  const char* data = ranges[0].data;
  size_t size = ranges[0].size;
  char* const gather = count > 1 && size < kRecordSize ? GatherBuffer() : nullptr;
  if (gather != nullptr) {
    size = 0;
    for (size_t i = 0; i < count && size < kRecordSize; ++i) {
      const size_t part = std::min(ranges[i].size, kRecordSize - size);
      std::memcpy(gather + size, ranges[i].data, part);
      size += part;
    }
    data = gather;
  }
  send_wants_readable_ = false;
  ERR_clear_error();
  const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
  if (n > 0) return {platform::IoStatus::kDone, static_cast<size_t>(n)};
  const int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_WRITE) return {platform::IoStatus::kWouldBlock};
  if (error == SSL_ERROR_WANT_READ) {
    send_wants_readable_ = true;
    return {platform::IoStatus::kWouldBlock};
  }
  broken_ = true;
  return {platform::IoStatus::kFailed};
}

void TlsSession::Shutdown() {
  if (broken_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace karvel::access
