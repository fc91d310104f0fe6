// The connection listing's table under writers and a reader at once: every
// row a reader copies is a whole record (its texts agree with its
// descriptor), and a record unlisted meanwhile is never read after. Run
// under ThreadSanitizer by scripts/test.
#include "stats/connection_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace karvel::stats {
namespace {

TEST(ConnectionTableConcurrency, ReaderSeesWholeRecordsWhileConnectionsComeAndGo) {
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &stop] {
      ConnectionTable& table = NewConnectionTable();
      for (int round = 0; !stop.load(); ++round) {
        // Destroyed right after Unlist, so a late read would touch freed memory.
        auto facts = std::make_unique<ConnectionFacts>();
        const int descriptor = 1000 * (w + 1) + round % 1000;
        facts->SetTexts(descriptor, "tcp:127.0.0.1:" + std::to_string(descriptor), "tcp:0.0.0.0:11211");
        ASSERT_TRUE(table.List(*facts));
        facts->SetState(ConnectionState::kReading);
        facts->SetLastRequest(round);
        facts->SetState(ConnectionState::kSending);
        table.Unlist(*facts);
      }
    });
  }
  for (int reads = 0; reads < 2000; ++reads) {
    int previous = -1;
    for (const ConnectionRow& row : ConnectionRows()) {
      EXPECT_EQ(std::string(row.address), "tcp:127.0.0.1:" + std::to_string(row.descriptor));
      EXPECT_STREQ(row.listen_address, "tcp:0.0.0.0:11211");
      EXPECT_LE(previous, row.descriptor);
      previous = row.descriptor;
    }
  }
  stop.store(true);
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(ConnectionRows().empty());
}

// A descriptor closed in one table and taken again in another while a
// reader copies them: the reader gives the newer connection only.
TEST(ConnectionTable, ADescriptorMetTwiceIsGivenOnceAsItsLaterRecord) {
  ConnectionTable& first = NewConnectionTable();
  ConnectionTable& second = NewConnectionTable();
  ConnectionFacts old_record;
  ConnectionFacts new_record;
  old_record.SetTexts(30, "old", "");
  new_record.SetTexts(30, "new", "");
  ASSERT_TRUE(second.List(old_record));
  ASSERT_TRUE(first.List(new_record));
  const std::vector<ConnectionRow> rows = ConnectionRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].address, "new");
  first.Unlist(new_record);
  second.Unlist(old_record);
}

TEST(ConnectionTable, UnlistingKeepsTheOthersListed) {
  ConnectionTable& table = NewConnectionTable();
  ConnectionFacts records[3];
  for (int i = 0; i < 3; ++i) {
    records[i].SetTexts(50 - i, "addr" + std::to_string(i), "");
    ASSERT_TRUE(table.List(records[i]));
  }
  table.Unlist(records[0]);
  table.Unlist(records[0]);  // a second time changes nothing
  std::vector<ConnectionRow> rows = ConnectionRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].descriptor, 48);
  EXPECT_EQ(rows[1].descriptor, 49);
  table.Unlist(records[2]);
  table.Unlist(records[1]);
  EXPECT_TRUE(ConnectionRows().empty());
}

}  // namespace
}  // namespace karvel::stats
