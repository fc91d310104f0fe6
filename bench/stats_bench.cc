// What counting and timing every request costs a worker: the monotonic
// clock read twice per request, one latency record, one counter bump.
#include <benchmark/benchmark.h>

#include "platform/clock.h"
#include "stats/counters.h"

namespace {

using namespace karvel;

void BM_MonotonicUs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::MonotonicUs());
}
BENCHMARK(BM_MonotonicUs);

void BM_RecordLatency(benchmark::State& state) {
  stats::Counters& counters = stats::NewCounters();
  uint64_t micros = 0;
  for (auto _ : state) {
    counters.RecordLatency(stats::CommandKind::kGet, micros);
    micros = (micros + 7) & 1023;
  }
}
BENCHMARK(BM_RecordLatency);

void BM_CountAndTimeOneRequest(benchmark::State& state) {
  stats::Counters& counters = stats::NewCounters();
  int64_t start = platform::MonotonicUs();
  for (auto _ : state) {
    counters.Add(stats::Counter::kCmdGet);
    counters.Add(stats::Counter::kGetHits);
    const int64_t now = platform::MonotonicUs();
    counters.RecordLatency(stats::CommandKind::kGet, static_cast<uint64_t>(now - start));
    start = now;
  }
}
BENCHMARK(BM_CountAndTimeOneRequest);

void BM_SumForOneScrape(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(stats::Sum());
    benchmark::DoNotOptimize(stats::SumLatency());
  }
}
BENCHMARK(BM_SumForOneScrape);

}  // namespace
