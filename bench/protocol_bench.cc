// Throughput of the command loop on a pipelined command stream: line
// collection, word splitting, dispatch and replies, with the store behind
// it, fed from memory so that no socket cost is counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "config/settings.h"
#include "protocol/command_loop.h"
#include "protocol/line_collector.h"
#include "store/item_store.h"

namespace {

using karvel::protocol::ReceiveStatus;

// Serves the same stream a number of times, then closes; discards replies.
class RepeatingPeer final : public karvel::protocol::Transport {
 public:
  RepeatingPeer(const std::string& stream, int repeats) : stream_(stream), repeats_left_(repeats) {}
  ReceiveStatus Receive(char* buffer, size_t capacity, size_t& received, int64_t) override {
    received = 0;
    if (offset_ == stream_.size()) {
      if (repeats_left_-- <= 0) return ReceiveStatus::kClosed;
      offset_ = 0;
    }
    received = std::min(capacity, stream_.size() - offset_);
    stream_.copy(buffer, received, offset_);
    offset_ += received;
    return ReceiveStatus::kData;
  }
  bool SendAll(const char*, size_t size) override {
    sent_ += size;
    return true;
  }
  int Handle() const override { return 0; }
  size_t sent_ = 0;

 private:
  const std::string& stream_;
  size_t offset_ = 0;
  int repeats_left_;
};

std::string PipelinedStream(int requests) {
  std::string stream;
  for (int i = 0; i < requests; ++i) {
    const std::string key = "key:" + std::to_string(i % 1000);
    if (i % 10 == 0) {
      stream += "set " + key + " 0 0 32\r\n" + std::string(32, 'v') + "\r\n";
    } else {
      stream += "get " + key + "\r\n";
    }
  }
  return stream;
}

void BM_CommandLoopPipelined(benchmark::State& state) {
  karvel::config::CurrentSettings().ChannelLogLevel = 0;
  karvel::store::ItemStore store;
  const std::string stream = PipelinedStream(10000);
  const std::atomic<uint8_t> stop{0};
  const int32_t timeout = 120000;
  constexpr int kRepeats = 10;
  for (auto _ : state) {
    RepeatingPeer peer(stream, kRepeats - 1);
    karvel::protocol::InputStream in(peer);
    karvel::protocol::OutputStream out(peer);
    karvel::protocol::CommandLoop(in, out, timeout, stop, store);
    benchmark::DoNotOptimize(peer.sent_);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()) * kRepeats);
  state.SetItemsProcessed(state.iterations() * 10000 * kRepeats);
}
BENCHMARK(BM_CommandLoopPipelined)->Unit(benchmark::kMillisecond);

void BM_LineCollector(benchmark::State& state) {
  const std::string stream = PipelinedStream(10000);
  for (auto _ : state) {
    karvel::protocol::LineCollector collector;
    size_t lines = 0;
    for (char c : stream) {
      if (collector.Add(c)) {
        ++lines;
        collector.StartLine();
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_LineCollector);

}  // namespace
