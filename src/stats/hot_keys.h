// Hot keys: the keys that get-family requests ask for most over the last
// minute (HOTKEYS ON in the memcached dialect). Each worker thread keeps a
// sketch of its own and is its only writer, so noting a key writes no cache
// line another core shares and, on the common path, takes no lock; readers
// ("stats hotkeys", the metrics endpoint) merge every sketch.
//
// A sketch holds six windows of ten seconds, the oldest one reused as time
// moves on, so a report covers the last 50 to 60 seconds. Each window counts
// every key in a count-min sketch (an estimate never below the true count)
// and keeps the keys whose estimate reaches 1/512 of the window's requests
// as candidates, the highest 32 of them; a flat load thus names no key and
// costs one hash and four counters a request. The four counters of a key lie
// in one cache line of the window, so a key costs one memory access. A busy
// window samples: after its first kExactRequests keys, one key in
// kSampleEvery, drawn at random, is noted kSampleEvery times over and the
// others are only counted, without the clock or the sketch; below that,
// estimates are never below the true count. A report sums, for every
// candidate of any window and worker, its estimates over every live window.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locks.h"

namespace karvel::stats {

inline constexpr size_t kHotKeysShown = 20;  // lines of "stats hotkeys" at most
inline constexpr int64_t kHotKeyWindowSeconds = 10;
inline constexpr size_t kHotKeyWindows = 6;

struct HotKey {
  std::string key;
  uint64_t requests;  // estimated, over the live windows
};

struct HotKeysReport {
  std::vector<HotKey> hottest;  // hottest first; ties by key
  uint64_t requests = 0;        // every key asked for in the live windows
};

// One worker's windows. CountOnly and Note are called by one thread, the
// owner; the other calls by any thread. Counts are atomics the owner alone stores to; the
// candidates' keys change only under the sketch's lock, which readers take,
// so the owner reads its own candidates without it.
class HotKeySketch {
 public:
  static constexpr size_t kKeyCounters = 4;     // counters per key
  static constexpr size_t kBlockCounters = 16;  // one cache line of them
  static constexpr size_t kBlocks = 1024;       // a power of two
  static constexpr size_t kCandidates = 32;
  static constexpr uint64_t kCandidateShare = 512;               // a candidate has 1/kCandidateShare of the requests
  static constexpr uint64_t kExactRequests = uint64_t{1} << 16;  // keys of a window noted one by one
  static constexpr uint32_t kSampleEvery = 8;                    // a power of two

  // Counts one key in the window last noted in and returns true when that
  // window samples and this key is not drawn; the key must be noted
  // otherwise. Reads no clock.
  bool CountOnly();

  // A key asked for at now_seconds (any monotonic second count) that
  // CountOnly did not take.
  void Note(std::string_view key, int64_t now_seconds);

  // Appends every candidate key of the windows live at now_seconds.
  void AppendCandidates(int64_t now_seconds, std::vector<std::string>& keys) const;
  // A key's estimated requests over the windows live at now_seconds.
  uint64_t Estimate(std::string_view key, int64_t now_seconds) const;
  // Every key asked for in the windows live at now_seconds.
  uint64_t Requests(int64_t now_seconds) const;

 private:
  struct Candidate {
    uint64_t hash = 0;
    std::atomic<uint32_t> count{0};  // the key's estimate when last asked for
    std::string key;
  };
  struct alignas(64) Block {
    std::array<std::atomic<uint32_t>, kBlockCounters> counters{};
  };
  struct Columns {
    size_t block;
    std::array<size_t, kKeyCounters> slots;  // all different
  };
  struct Window {
    std::atomic<int64_t> epoch{-1};  // now_seconds / kHotKeyWindowSeconds of its requests; -1 for none yet
    std::atomic<uint64_t> requests{0};
    std::array<Block, kBlocks> counts{};
    std::array<Candidate, kCandidates> candidates;
    size_t taken = 0;     // candidates in use; changed under the lock
    uint32_t lowest = 0;  // the smallest candidate count once all are taken; the owner's
  };

  static Columns ColumnsOf(uint64_t hash);
  static bool Live(const Window& window, int64_t now_seconds);
  static uint32_t Count(const Window& window, const Columns& columns);
  static uint32_t Add(Window& window, const Columns& columns, uint32_t weight);
  static uint32_t LowestCount(const Window& window);
  void Consider(Window& window, uint64_t hash, std::string_view key, uint32_t estimate);
  Window& WindowFor(int64_t now_seconds);

  mutable platform::Mutex mutex_;
  std::array<Window, kHotKeyWindows> windows_;
  Window* current_ = nullptr;              // the window last noted in; the owner's
  uint64_t sampler_ = 0x9e3779b97f4a7c15;  // xorshift state; the owner's
};

// The hottest keys of the given sketches merged, at most `at_most` of them.
HotKeysReport MergeHotKeys(std::span<const HotKeySketch* const> sketches, int64_t now_seconds, size_t at_most);

// Turns hot-key keeping on for the process: called once at start-up, before
// any worker thread exists. Until then NoteHotKey does nothing.
void EnableHotKeys();
bool HotKeysEnabled();

namespace detail {
extern bool g_hot_keys_enabled;
void NoteHotKeyOnThisThread(std::string_view key);
}  // namespace detail

// One key asked for by a get-family request, in the calling worker's sketch.
// With hot keys off, a branch that always goes the same way.
inline void NoteHotKey(std::string_view key) {
  if (detail::g_hot_keys_enabled) [[unlikely]]
    detail::NoteHotKeyOnThisThread(key);
}

// Every worker's sketch merged now: the hottest kHotKeysShown keys.
HotKeysReport HottestKeys();

// The hottest key's share of the requests in the live windows, 0 to 1; 0
// when there were none.
double HottestKeyShare();

}  // namespace karvel::stats
