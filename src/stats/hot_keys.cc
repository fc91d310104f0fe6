#include "stats/hot_keys.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <new>

#include "platform/clock.h"

namespace karvel::stats {
namespace {

constexpr double kNsPerSecond = 1e9;

struct Registry {
  platform::Mutex mutex;
  std::deque<GuardedSketch> sketches GUARDED_BY(mutex);  // a deque never moves what it holds
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

thread_local GuardedSketch* t_own_sketch = nullptr;

// The cheap per-request clock, calibrated before the workers start.
int64_t NowSeconds() {
  return static_cast<int64_t>(static_cast<double>(platform::TicksToNs(platform::Ticks())) / kNsPerSecond);
}

uint64_t HashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The counter of each row: double hashing from the two halves of one hash.
size_t Column(uint64_t hash, size_t row) {
  const auto first = static_cast<uint32_t>(hash);
  const auto step = static_cast<uint32_t>(hash >> 32) | 1U;
  return (first + static_cast<uint32_t>(row) * step) & (HotKeySketch::kWidth - 1);
}

uint32_t LowestCount(const std::vector<HotKeySketch::Candidate>& candidates) {
  uint32_t lowest = UINT32_MAX;
  for (const HotKeySketch::Candidate& candidate : candidates) lowest = std::min(lowest, candidate.count);
  return lowest;
}

std::vector<GuardedSketch*> AllSketches() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(registry.mutex);
  std::vector<GuardedSketch*> all;
  all.reserve(registry.sketches.size());
  for (GuardedSketch& sketch : registry.sketches) all.push_back(&sketch);
  return all;
}

HotKeysReport ReportNow(size_t at_most) {
  const std::vector<GuardedSketch*> sketches = AllSketches();
  return MergeHotKeys(sketches, NowSeconds(), at_most);
}

}  // namespace

bool HotKeySketch::Live(const Window& window, int64_t now_seconds) {
  const int64_t now_epoch = now_seconds / kHotKeyWindowSeconds;
  return window.epoch >= 0 && window.epoch <= now_epoch &&
         window.epoch > now_epoch - static_cast<int64_t>(kHotKeyWindows);
}

uint32_t HotKeySketch::Count(const Window& window, uint64_t hash) {
  uint32_t lowest = UINT32_MAX;
  for (size_t row = 0; row < kRows; ++row) lowest = std::min(lowest, window.counts[row][Column(hash, row)]);
  return lowest;
}

// A conservative update: only the counters at the key's estimate grow, which
// keeps the estimates of keys sharing a counter with a hot one much closer.
uint32_t HotKeySketch::Add(Window& window, uint64_t hash) {
  const uint32_t estimate = Count(window, hash);
  if (estimate == UINT32_MAX) return estimate;
  for (size_t row = 0; row < kRows; ++row) {
    uint32_t& counter = window.counts[row][Column(hash, row)];
    if (counter == estimate) counter = estimate + 1;
  }
  return estimate + 1;
}

// A key below the window's share is left out before any candidate is looked
// at: that is the path of nearly every key of a flat load.
void HotKeySketch::Consider(Window& window, uint64_t hash, std::string_view key, uint32_t estimate) {
  if (uint64_t{estimate} * kCandidateShare < window.requests) return;
  std::vector<Candidate>& candidates = window.candidates;
  auto slot = std::find_if(candidates.begin(), candidates.end(),
                           [&](const Candidate& candidate) { return candidate.hash == hash && candidate.key == key; });
  if (slot == candidates.end()) {
    if (candidates.size() < kCandidates) {
      candidates.push_back({hash, estimate, std::string(key)});
      if (candidates.size() == kCandidates) window.lowest = LowestCount(candidates);
      return;
    }
    if (estimate <= window.lowest) return;
    slot = std::min_element(candidates.begin(), candidates.end(),
                            [](const Candidate& a, const Candidate& b) { return a.count < b.count; });
    slot->key.assign(key);
    slot->hash = hash;
  }
  const bool was_lowest = slot->count == window.lowest;
  slot->count = estimate;
  if (was_lowest && candidates.size() == kCandidates) window.lowest = LowestCount(candidates);
}

HotKeySketch::Window& HotKeySketch::WindowFor(int64_t now_seconds) {
  const int64_t epoch = now_seconds / kHotKeyWindowSeconds;
  Window& window = windows_[static_cast<size_t>(epoch) % kHotKeyWindows];
  if (window.epoch != epoch) {
    window.epoch = epoch;
    window.requests = 0;
    window.counts = {};
    window.candidates.clear();
    window.lowest = 0;
  }
  return window;
}

void HotKeySketch::Note(std::string_view key, int64_t now_seconds) {
  Window& window = WindowFor(now_seconds);
  ++window.requests;
  const uint64_t hash = HashOf(key);
  Consider(window, hash, key, Add(window, hash));
}

void HotKeySketch::AppendCandidates(int64_t now_seconds, std::vector<std::string>& keys) const {
  for (const Window& window : windows_) {
    if (!Live(window, now_seconds)) continue;
    for (const Candidate& candidate : window.candidates) keys.push_back(candidate.key);
  }
}

uint64_t HotKeySketch::Estimate(std::string_view key, int64_t now_seconds) const {
  const uint64_t hash = HashOf(key);
  uint64_t sum = 0;
  for (const Window& window : windows_) {
    if (Live(window, now_seconds)) sum += Count(window, hash);
  }
  return sum;
}

uint64_t HotKeySketch::Requests(int64_t now_seconds) const {
  uint64_t sum = 0;
  for (const Window& window : windows_) {
    if (Live(window, now_seconds)) sum += window.requests;
  }
  return sum;
}

// Two passes, each sketch's lock held for one pass over it only: the keys
// any window names, then every key's estimate from every sketch.
HotKeysReport MergeHotKeys(std::span<GuardedSketch* const> sketches, int64_t now_seconds, size_t at_most) {
  std::vector<std::string> keys;
  for (GuardedSketch* guarded : sketches) {
    platform::MutexLock lock(guarded->mutex);
    guarded->sketch.AppendCandidates(now_seconds, keys);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  HotKeysReport report;
  std::vector<uint64_t> estimates(keys.size(), 0);
  for (GuardedSketch* guarded : sketches) {
    platform::MutexLock lock(guarded->mutex);
    report.requests += guarded->sketch.Requests(now_seconds);
    for (size_t i = 0; i < keys.size(); ++i) estimates[i] += guarded->sketch.Estimate(keys[i], now_seconds);
  }
  report.hottest.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) report.hottest.push_back({std::move(keys[i]), estimates[i]});
  std::sort(report.hottest.begin(), report.hottest.end(), [](const HotKey& a, const HotKey& b) {
    return a.requests != b.requests ? a.requests > b.requests : a.key < b.key;
  });
  if (report.hottest.size() > at_most) report.hottest.resize(at_most);
  return report;
}

bool detail::g_hot_keys_enabled = false;

void EnableHotKeys() { detail::g_hot_keys_enabled = true; }
bool HotKeysEnabled() { return detail::g_hot_keys_enabled; }

// Without memory for its sketch or a candidate's key, the key goes uncounted:
// an estimate a little low rather than a request refused.
void detail::NoteHotKeyOnThisThread(std::string_view key) {
  try {
    if (t_own_sketch == nullptr) {
      Registry& registry = TheRegistry();
      platform::MutexLock lock(registry.mutex);
      t_own_sketch = &registry.sketches.emplace_back();
    }
    platform::MutexLock lock(t_own_sketch->mutex);
    t_own_sketch->sketch.Note(key, NowSeconds());
  } catch (const std::bad_alloc&) {
    return;
  }
}

HotKeysReport HottestKeys() { return ReportNow(kHotKeysShown); }

double HottestKeyShare() {
  const HotKeysReport report = ReportNow(1);
  if (report.requests == 0 || report.hottest.empty()) return 0;
  return std::min(1.0, static_cast<double>(report.hottest.front().requests) / static_cast<double>(report.requests));
}

}  // namespace karvel::stats
