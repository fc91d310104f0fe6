/*
 * Runs an embedded civetweb server with two GET handlers: one serializes a fresh collection of the
 * metrics, the other reports an atomic flag. StartEndpoint builds handlers and server inside one
 * Endpoint and publishes it in g_endpoint once both paths are registered. SetAccepting touches
 * just the flag, so it works before the endpoint starts or when there is none.
 */
#include "metrics/endpoint.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "log/console_log.h"
#include "metrics/exposition.h"

namespace karvel::metrics {
namespace {

// Two threads serve requests; a client that sends its request slowly or not
// at all holds one of them for the request time-out at most.
constexpr const char* kServingThreads = "2";
constexpr const char* kRequestTimeoutMs = "10000";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// False until the first SetAccepting(true), so /healthz answers 503 up to then.
std::atomic<bool> g_accepting{false};

void Reply(mg_connection* connection, std::string_view body) {
  mg_send_http_ok(connection, "text/plain", static_cast<long long>(body.size()));
  mg_write(connection, body.data(), body.size());
}

class MetricsPage final : public CivetHandler {
 public:
  explicit MetricsPage(const store::ItemStore& store) : exposition_(store) {}

  bool handleGet(CivetServer*, mg_connection* connection) override {
    // Serialized in full before the header goes out, because the header carries the body's exact
    // length.
    const std::string text = prometheus::TextSerializer().Serialize(exposition_.Collect());
    mg_send_http_ok(connection, kExpositionType, static_cast<long long>(text.size()));
    mg_write(connection, text.data(), text.size());
    return true;
  }

 private:
  Exposition exposition_;
};

class HealthPage final : public CivetHandler {
 public:
  bool handleGet(CivetServer*, mg_connection* connection) override {
    if (g_accepting.load(std::memory_order_relaxed)) {
      Reply(connection, "ok");
    } else {
      mg_send_http_error(connection, 503, "not accepting");
    }
    return true;
  }
};

// What serves, kept for as long as the process lives.
struct Endpoint {
  explicit Endpoint(const store::ItemStore& store) : metrics(store) {}
  MetricsPage metrics;
  HealthPage health;
  // Declared last and so destroyed first: if addHandler throws, the server stops before the
  // handlers it refers to are gone.
  std::unique_ptr<CivetServer> server;
};
Endpoint* g_endpoint = nullptr;

}  // namespace

bool StartEndpoint(const std::string& address, const store::ItemStore& store) {
  try {
    auto endpoint = std::make_unique<Endpoint>(store);
    // The options alternate name and value. The constructor throws when the server cannot start,
    // which leads to the catch below.
    endpoint->server = std::make_unique<CivetServer>(std::vector<std::string>{
        "listening_ports", address, "num_threads", kServingThreads, "request_timeout_ms", kRequestTimeoutMs});
    endpoint->server->addHandler("/metrics", endpoint->metrics);
    endpoint->server->addHandler("/healthz", endpoint->health);
    // Ownership is given up on purpose: no destructor runs at exit while the serving threads may
    // still use the handlers.
    g_endpoint = endpoint.release();
  } catch (const std::exception&) {
    log::ConsoleLine("! Metrics not available: cannot serve on " + address);
    return false;
  }
  log::ConsoleLine("■ Metrics on http://" + address + "/metrics");
  return true;
}

void SetAccepting(bool accepting) { g_accepting.store(accepting, std::memory_order_relaxed); }

}  // namespace karvel::metrics
