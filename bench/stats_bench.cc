// What counting and timing every request costs a worker: the clock read
// once per request, one latency record, two counter bumps; and what summing
// every block costs a scrape.
#include <benchmark/benchmark.h>

#include "platform/clock.h"
#include "stats/counters.h"

namespace {

using namespace karvel;

void BM_MonotonicNs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::detail::MonotonicNs());
}
BENCHMARK(BM_MonotonicNs);

void BM_Ticks(benchmark::State& state) {
  platform::CalibrateTicks();
  for (auto _ : state) benchmark::DoNotOptimize(platform::Ticks());
}
BENCHMARK(BM_Ticks);

void BM_RecordLatency(benchmark::State& state) {
  stats::Counters& counters = stats::NewCounters();
  uint64_t nanos = 0;
  for (auto _ : state) {
    counters.RecordLatency(stats::CommandKind::kGet, nanos);
    nanos = (nanos + 777) & 0xfffff;
  }
}
BENCHMARK(BM_RecordLatency);

void BM_CountAndTimeOneRequest(benchmark::State& state) {
  platform::CalibrateTicks();
  stats::Counters& counters = stats::NewCounters();
  int64_t start = platform::Ticks();
  for (auto _ : state) {
    counters.Add(stats::Counter::kCmdGet);
    counters.Add(stats::Counter::kGetHits);
    const int64_t now = platform::Ticks();
    counters.RecordLatency(stats::CommandKind::kGet, platform::TicksToNs(now - start));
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
