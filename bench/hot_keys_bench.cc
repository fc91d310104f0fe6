// What hot-key keeping costs: a key as a busy worker notes it (a window
// past its first keys samples, so most keys are only counted) on a flat load
// and on a skewed one; one full update of the sketch (a key drawn, or any key
// of a quiet window, which also reads the clock); the branch a get pays with
// HOTKEYS OFF; and one merge of every sketch as "stats hotkeys" and a scrape
// take it.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "stats/hot_keys.h"

namespace {

using namespace karvel;

constexpr size_t kKeys = 1 << 16;  // a power of two: the loops wrap with a mask

// Keys as loadgen names them, drawn uniformly from a million or by Zipf's
// law (exponent 1) from 10,000.
std::vector<std::string> FlatKeys() {
  std::mt19937_64 random(1);
  std::uniform_int_distribution<int> pick(0, 999999);
  std::vector<std::string> keys;
  for (size_t i = 0; i < kKeys; ++i) keys.push_back("key:" + std::to_string(pick(random)));
  return keys;
}

std::vector<std::string> SkewedKeys() {
  constexpr int kDistinct = 10000;
  std::vector<double> weights;
  for (int rank = 1; rank <= kDistinct; ++rank) weights.push_back(1.0 / rank);
  std::mt19937_64 random(2);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::vector<std::string> keys;
  for (size_t i = 0; i < kKeys; ++i) keys.push_back("key:" + std::to_string(pick(random)));
  return keys;
}

void NoteEach(benchmark::State& state, const std::vector<std::string>& keys, bool enabled) {
  platform::CalibrateTicks();
  stats::detail::g_hot_keys_enabled = enabled;
  size_t i = 0;
  for (auto _ : state) {
    stats::NoteHotKey(keys[i]);
    i = (i + 1) & (kKeys - 1);
  }
}

void BM_NoteHotKeyOff(benchmark::State& state) { NoteEach(state, FlatKeys(), false); }
BENCHMARK(BM_NoteHotKeyOff);

void BM_NoteHotKeyFlat(benchmark::State& state) { NoteEach(state, FlatKeys(), true); }
BENCHMARK(BM_NoteHotKeyFlat);

void BM_NoteHotKeySkewed(benchmark::State& state) { NoteEach(state, SkewedKeys(), true); }
BENCHMARK(BM_NoteHotKeySkewed);

// One full update, without the clock.
void BM_SketchNoteFlat(benchmark::State& state) {
  const std::vector<std::string> keys = FlatKeys();
  const auto sketch = std::make_unique<stats::HotKeySketch>();
  size_t i = 0;
  for (auto _ : state) {
    sketch->Note(keys[i], 0);
    i = (i + 1) & (kKeys - 1);
  }
}
BENCHMARK(BM_SketchNoteFlat);

// One sketch filled with the skewed load first.
void BM_MergeForOneReport(benchmark::State& state) {
  platform::CalibrateTicks();
  stats::detail::g_hot_keys_enabled = true;
  for (const std::string& key : SkewedKeys()) stats::NoteHotKey(key);
  for (auto _ : state) benchmark::DoNotOptimize(stats::HottestKeys());
}
BENCHMARK(BM_MergeForOneReport);

}  // namespace
