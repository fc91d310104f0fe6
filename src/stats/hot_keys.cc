#include "stats/hot_keys.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <new>

#include "platform/clock.h"

namespace karvel::stats {
namespace {

constexpr double kNsPerSecond = 1e9;
constexpr auto kRelaxed = std::memory_order_relaxed;

struct Registry {
  platform::Mutex mutex;
  std::deque<HotKeySketch> sketches GUARDED_BY(mutex);  // a deque never moves what it holds
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

thread_local HotKeySketch* t_own_sketch = nullptr;

// The cheap per-request clock, calibrated before the workers start.
int64_t NowSeconds() {
  return static_cast<int64_t>(static_cast<double>(platform::TicksToNs(platform::Ticks())) / kNsPerSecond);
}

// The standard hash's bits mixed once more: its low and high bits are not
// independent enough for a block and slots drawn from them (keys of a flat
// load landed on a hot key's very counters).
uint64_t HashOf(std::string_view key) {
  uint64_t hash = std::hash<std::string_view>{}(key);
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  return hash;
}

// The owner is the only thread that stores, so a load and a store make its
// increment; readers see either value.
void Increment(std::atomic<uint32_t>& counter, uint32_t to) { counter.store(to, kRelaxed); }

std::vector<const HotKeySketch*> AllSketches() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(registry.mutex);
  std::vector<const HotKeySketch*> all;
  all.reserve(registry.sketches.size());
  for (const HotKeySketch& sketch : registry.sketches) all.push_back(&sketch);
  return all;
}

HotKeysReport ReportNow(size_t at_most) {
  const std::vector<const HotKeySketch*> sketches = AllSketches();
  return MergeHotKeys(sketches, NowSeconds(), at_most);
}

}  // namespace

bool HotKeySketch::Live(const Window& window, int64_t now_seconds) {
  const int64_t now_epoch = now_seconds / kHotKeyWindowSeconds;
  const int64_t epoch = window.epoch.load(kRelaxed);
  return epoch >= 0 && epoch <= now_epoch && epoch > now_epoch - static_cast<int64_t>(kHotKeyWindows);
}

// The block from the hash's low bits; the counters in it by double hashing
// from its high bits, an odd step so that no two of a key's are the same.
HotKeySketch::Columns HotKeySketch::ColumnsOf(uint64_t hash) {
  const auto first = static_cast<size_t>(hash >> 32);
  const auto step = static_cast<size_t>(hash >> 36) | 1U;
  Columns columns{};
  columns.block = static_cast<size_t>(hash) & (kBlocks - 1);
  for (size_t row = 0; row < kKeyCounters; ++row) columns.slots[row] = (first + row * step) & (kBlockCounters - 1);
  return columns;
}

uint32_t HotKeySketch::Count(const Window& window, const Columns& columns) {
  uint32_t lowest = UINT32_MAX;
  const Block& block = window.counts[columns.block];
  for (const size_t slot : columns.slots) lowest = std::min(lowest, block.counters[slot].load(kRelaxed));
  return lowest;
}

// A conservative update: a counter grows only to the key's new estimate,
// which keeps the estimates of keys sharing a counter with a hot one much
// closer. Written without a branch on the counters, whose values a flat load
// makes unpredictable.
uint32_t HotKeySketch::Add(Window& window, const Columns& columns, uint32_t weight) {
  const uint32_t estimate = Count(window, columns);
  if (estimate > UINT32_MAX - weight) return estimate;
  Block& block = window.counts[columns.block];
  for (const size_t slot : columns.slots) {
    std::atomic<uint32_t>& counter = block.counters[slot];
    Increment(counter, std::max(counter.load(kRelaxed), estimate + weight));
  }
  return estimate + weight;
}

// A key below the window's share is left out before any candidate is looked
// at: that is the path of nearly every key of a flat load. A candidate that
// is asked for again only has its count stored; the lock is taken only to
// take a slot or hand one to another key.
void HotKeySketch::Consider(Window& window, uint64_t hash, std::string_view key, uint32_t estimate) {
  if (uint64_t{estimate} * kCandidateShare < window.requests.load(kRelaxed)) return;
  Candidate* const begin = window.candidates.data();
  Candidate* const end = begin + window.taken;
  Candidate* slot = std::find_if(
      begin, end, [&](const Candidate& candidate) { return candidate.hash == hash && candidate.key == key; });
  bool fills = false;  // takes the last free slot
  if (slot == end) {
    if (window.taken == kCandidates) {
      if (estimate <= window.lowest) return;
      slot = std::min_element(begin, end, [](const Candidate& a, const Candidate& b) {
        return a.count.load(kRelaxed) < b.count.load(kRelaxed);
      });
    }
    platform::MutexLock lock(mutex_);
    slot->key.assign(key);
    slot->hash = hash;
    if (slot == end) {
      ++window.taken;
      fills = window.taken == kCandidates;
    }
  }
  // Once every slot is taken, the lowest count moves only when the slot
  // that held it grows (or the last free slot was just taken).
  const bool lowest_moves = fills || slot->count.load(kRelaxed) <= window.lowest;
  Increment(slot->count, estimate);
  if (window.taken == kCandidates && lowest_moves) window.lowest = LowestCount(window);
}

uint32_t HotKeySketch::LowestCount(const Window& window) {
  uint32_t lowest = UINT32_MAX;
  for (const Candidate& candidate : window.candidates) lowest = std::min(lowest, candidate.count.load(kRelaxed));
  return lowest;
}

HotKeySketch::Window& HotKeySketch::WindowFor(int64_t now_seconds) {
  const int64_t epoch = now_seconds / kHotKeyWindowSeconds;
  Window& window = windows_[static_cast<size_t>(epoch) % kHotKeyWindows];
  if (window.epoch.load(kRelaxed) == epoch) return window;
  platform::MutexLock lock(mutex_);
  window.epoch.store(epoch, kRelaxed);
  window.requests.store(0, kRelaxed);
  for (Block& block : window.counts) {
    for (std::atomic<uint32_t>& counter : block.counters) counter.store(0, kRelaxed);
  }
  window.taken = 0;
  window.lowest = 0;
  return window;
}

// A window left by a worker that went idle takes at most the few keys
// counted before the next one drawn reads the clock and moves on.
bool HotKeySketch::CountOnly() {
  if (current_ == nullptr) return false;
  const uint64_t requests = current_->requests.load(kRelaxed);
  if (requests < kExactRequests) return false;
  sampler_ ^= sampler_ << 13;
  sampler_ ^= sampler_ >> 7;
  sampler_ ^= sampler_ << 17;
  if ((sampler_ & (kSampleEvery - 1)) == 0) return false;
  current_->requests.store(requests + 1, kRelaxed);
  return true;
}

void HotKeySketch::Note(std::string_view key, int64_t now_seconds) {
  Window& window = WindowFor(now_seconds);
  current_ = &window;
  const uint64_t requests = window.requests.load(kRelaxed) + 1;
  window.requests.store(requests, kRelaxed);
  const uint32_t weight = requests > kExactRequests ? kSampleEvery : 1;
  const uint64_t hash = HashOf(key);
  Consider(window, hash, key, Add(window, ColumnsOf(hash), weight));
}

void HotKeySketch::AppendCandidates(int64_t now_seconds, std::vector<std::string>& keys) const {
  platform::MutexLock lock(mutex_);
  for (const Window& window : windows_) {
    if (!Live(window, now_seconds)) continue;
    for (size_t i = 0; i < window.taken; ++i) keys.push_back(window.candidates[i].key);
  }
}

uint64_t HotKeySketch::Estimate(std::string_view key, int64_t now_seconds) const {
  const Columns columns = ColumnsOf(HashOf(key));
  uint64_t sum = 0;
  for (const Window& window : windows_) {
    if (Live(window, now_seconds)) sum += Count(window, columns);
  }
  return sum;
}

uint64_t HotKeySketch::Requests(int64_t now_seconds) const {
  uint64_t sum = 0;
  for (const Window& window : windows_) {
    if (Live(window, now_seconds)) sum += window.requests.load(kRelaxed);
  }
  return sum;
}

// The keys any window names, then every key's estimate from every sketch.
HotKeysReport MergeHotKeys(std::span<const HotKeySketch* const> sketches, int64_t now_seconds, size_t at_most) {
  std::vector<std::string> keys;
  for (const HotKeySketch* sketch : sketches) sketch->AppendCandidates(now_seconds, keys);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  HotKeysReport report;
  std::vector<uint64_t> estimates(keys.size(), 0);
  for (const HotKeySketch* sketch : sketches) {
    report.requests += sketch->Requests(now_seconds);
    for (size_t i = 0; i < keys.size(); ++i) estimates[i] += sketch->Estimate(keys[i], now_seconds);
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
    if (!t_own_sketch->CountOnly()) t_own_sketch->Note(key, NowSeconds());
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
