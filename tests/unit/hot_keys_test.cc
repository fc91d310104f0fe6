// The hot-key sketch: windows that age out after a minute, a hot key found
// among a flat crowd (estimates never below the truth until a window
// samples) and after the candidates are full, sketches merged; and workers noting keys while a
// reader merges (run under ThreadSanitizer).
#include "stats/hot_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using karvel::stats::HotKeySketch;
using karvel::stats::HotKeysReport;
using karvel::stats::MergeHotKeys;

class Sketches {
 public:
  explicit Sketches(size_t count) : sketches_(count) {
    for (const HotKeySketch& one : sketches_) all_.push_back(&one);
  }
  // As a worker notes a key.
  void Note(size_t sketch, const std::string& key, int64_t now, int times = 1) {
    for (int i = 0; i < times; ++i) {
      if (!sketches_[sketch].CountOnly()) sketches_[sketch].Note(key, now);
    }
  }
  HotKeysReport Merge(int64_t now, size_t at_most = karvel::stats::kHotKeysShown) {
    return MergeHotKeys(all_, now, at_most);
  }

 private:
  std::deque<HotKeySketch> sketches_;  // a sketch is too large for the stack
  std::vector<const HotKeySketch*> all_;
};

std::vector<std::pair<std::string, uint64_t>> Lines(const HotKeysReport& report) {
  std::vector<std::pair<std::string, uint64_t>> lines;
  for (const auto& hot : report.hottest) lines.emplace_back(hot.key, hot.requests);
  return lines;
}

using Expected = std::vector<std::pair<std::string, uint64_t>>;

TEST(HotKeys, WindowsAgeOutAfterAMinuteAndTheirSlotsAreReused) {
  Sketches sketches(1);
  sketches.Note(0, "a", 1000, 5);
  sketches.Note(0, "b", 1030, 3);
  EXPECT_EQ(Lines(sketches.Merge(1059)), (Expected{{"a", 5}, {"b", 3}}));
  EXPECT_EQ(sketches.Merge(1059).requests, 8U);
  EXPECT_EQ(Lines(sketches.Merge(1060)), (Expected{{"b", 3}}));  // a's window began 60 s ago
  EXPECT_EQ(sketches.Merge(1100).hottest.size(), 0U);
  EXPECT_EQ(sketches.Merge(1100).requests, 0U);
  // A window read before its time (a reader's clock a little behind) is not counted.
  EXPECT_EQ(sketches.Merge(990).requests, 0U);
  sketches.Note(0, "c", 1060, 2);  // the slot a's window had
  EXPECT_EQ(Lines(sketches.Merge(1061)), (Expected{{"b", 3}, {"c", 2}}));
}

TEST(HotKeys, MergedSketchesAddUpAndTiesGoByKey) {
  Sketches sketches(3);
  sketches.Note(0, "shared", 0, 4);
  sketches.Note(1, "shared", 15, 4);
  sketches.Note(2, "x", 0, 8);
  sketches.Note(2, std::string("\0\xff", 2), 0, 1);
  const HotKeysReport report = sketches.Merge(20);
  EXPECT_EQ(Lines(report), (Expected{{"shared", 8}, {"x", 8}, {std::string("\0\xff", 2), 1}}));
  EXPECT_EQ(report.requests, 17U);
  EXPECT_EQ(Lines(sketches.Merge(20, 1)), (Expected{{"shared", 8}}));
}

// One key takes 1% of the requests, the rest is spread over 100,000 keys:
// 60,000 requests are all noted, a million sampled.
TEST(HotKeys, AHotKeyStandsOutOfAFlatLoad) {
  struct Case {
    int requests;
    double below, above;  // the hot key's estimate within these shares of its true count
  };
  for (const Case& test : {Case{60000, 0.0, 0.1}, Case{1000000, 0.1, 0.1}}) {
    Sketches sketches(1);
    int hot = 0;
    for (int i = 0; i < test.requests; ++i) {
      if (i % 100 == 0) {
        sketches.Note(0, "hot", 0);
        ++hot;
      } else {
        sketches.Note(0, "flat:" + std::to_string((int64_t{i} * 7919) % 100000), 0);
      }
    }
    const HotKeysReport report = sketches.Merge(5);
    EXPECT_EQ(report.requests, static_cast<uint64_t>(test.requests));
    ASSERT_FALSE(report.hottest.empty());
    EXPECT_EQ(report.hottest[0].key, "hot");
    EXPECT_GE(report.hottest[0].requests, static_cast<uint64_t>(hot * (1 - test.below)));
    EXPECT_LE(report.hottest[0].requests, static_cast<uint64_t>(hot * (1 + test.above)));
    // A flat key is asked for at most ten times; none may look anywhere near as hot.
    for (size_t i = 1; i < report.hottest.size(); ++i) {
      EXPECT_LT(report.hottest[i].requests, static_cast<uint64_t>(hot / 4)) << report.hottest[i].key;
    }
  }
}

TEST(HotKeys, AKeyThatTurnsHotAfterTheCandidatesAreTakenEntersFirst) {
  Sketches sketches(1);
  for (int i = 0; i < 40; ++i) sketches.Note(0, "early:" + std::to_string(i), 0, 2);
  sketches.Note(0, "late", 1, 50);
  EXPECT_EQ(Lines(sketches.Merge(2, 1)), (Expected{{"late", 50}}));
}

TEST(HotKeysConcurrency, WorkersNoteWhileAReaderMerges) {
  karvel::stats::EnableHotKeys();
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  constexpr int kPerWorker = 20000;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < kPerWorker; ++i)
        karvel::stats::NoteHotKey(i % 2 == 0 ? "hot" : "w" + std::to_string(w * kPerWorker + i));
    });
  }
  std::thread reader([&stop] {
    for (int rounds = 0; !stop.load() || rounds < 20; ++rounds) {
      const HotKeysReport report = karvel::stats::HottestKeys();
      EXPECT_LE(report.hottest.size(), karvel::stats::kHotKeysShown);
      const double share = karvel::stats::HottestKeyShare();
      EXPECT_GE(share, 0.0);
      EXPECT_LE(share, 1.0);
    }
  });
  for (std::thread& worker : workers) worker.join();
  stop = true;
  reader.join();
  const HotKeysReport report = karvel::stats::HottestKeys();
  ASSERT_FALSE(report.hottest.empty());
  EXPECT_EQ(report.hottest[0].key, "hot");
  // The run takes well under a minute: every request is in a live window.
  EXPECT_EQ(report.requests, 4U * kPerWorker);
  EXPECT_GE(report.hottest[0].requests, 2U * kPerWorker);
  EXPECT_NEAR(karvel::stats::HottestKeyShare(), 0.5, 0.01);
}

}  // namespace
