// Throughput of the KARVEL dialect's conversation on a pipelined command stream: line
// collection, word splitting, dispatch and replies, with the store behind
// it, fed from memory so that no socket cost is counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "config/settings.h"
#include "conversation_driver.h"
#include "platform/clock.h"
#include "protocol/conversation.h"
#include "protocol/karvel/line_collector.h"
#include "store/item_store.h"

namespace {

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

void BM_ConversationPipelined(benchmark::State& state) {
  karvel::config::Settings settings;
  settings.ChannelLogLevel = 0;
  karvel::platform::CalibrateTicks();  // as the server does at start-up
  karvel::store::ItemStore store;
  const std::string stream = PipelinedStream(10000);
  constexpr int kRepeats = 10;
  // Pieces of 64 KiB, as a worker reads them.
  karvel::testing::Script script;
  std::string all;
  for (int i = 0; i < kRepeats; ++i) all += stream;
  for (size_t at = 0; at < all.size(); at += 65536) script.pieces.push_back(all.substr(at, 65536));
  for (auto _ : state) {
    const auto conversation = karvel::protocol::MakeKarvelConversation(karvel::testing::SetupFor(store, settings));
    benchmark::DoNotOptimize(karvel::testing::Converse(*conversation, script).size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()) * kRepeats);
  state.SetItemsProcessed(state.iterations() * 10000 * kRepeats);
}
BENCHMARK(BM_ConversationPipelined)->Unit(benchmark::kMillisecond);

void BM_LineCollector(benchmark::State& state) {
  const std::string stream = PipelinedStream(10000);
  for (auto _ : state) {
    karvel::protocol::LineCollector collector;
    size_t lines = 0;
    const char* data = stream.data();
    size_t size = stream.size();
    while (size > 0) {
      bool complete = false;
      const size_t used = collector.Scan(data, size, complete);
      if (complete) ++lines;
      collector.StartLine();
      data += used;
      size -= used;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_LineCollector);

}  // namespace
