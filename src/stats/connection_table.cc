/*
 * Keeps the process's tables of listed records and turns them into one sorted snapshot. Listing
 * and unlisting lock just the one table, while a snapshot holds the outer lock and takes each
 * table's lock in turn inside it. A record's texts are copied as plain bytes, so they must be set
 * before List makes the record visible to readers.
 */
#include "stats/connection_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>

namespace karvel::stats {
namespace {

struct Tables {
  platform::Mutex mutex;
  std::deque<ConnectionTable> tables GUARDED_BY(mutex);  // a deque never moves what it holds
};

std::atomic<uint64_t> next_listed_order{0};

Tables& TheTables() {
  // Never deleted, so threads still running at process exit can keep using their tables.
  static Tables* const tables = new Tables();
  return *tables;
}

void CopyText(char (&to)[kAddressTextSize], std::string_view from) {
  const size_t size = std::min(from.size(), kAddressTextSize - 1);
  std::memcpy(to, from.data(), size);
  to[size] = '\0';
}

}  // namespace

void ConnectionFacts::SetTexts(int socket, std::string_view peer, std::string_view listener) {
  descriptor = socket;
  CopyText(address, peer);
  CopyText(listen_address, listener);
}

bool ConnectionTable::List(ConnectionFacts& facts) {
  platform::MutexLock lock(mutex_);
  try {
    records_.push_back(&facts);
  } catch (const std::bad_alloc&) {
    return false;
  }
  facts.slot = records_.size() - 1;
  // Tables have separate locks, so the counter shared by them all must be atomic to keep orders
  // unique.
  facts.listed_order = next_listed_order.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ConnectionTable::Unlist(ConnectionFacts& facts) {
  platform::MutexLock lock(mutex_);
  // The pointer check makes unlisting a record that is not in this table do nothing, even though
  // an unset slot is 0.
  if (facts.slot >= records_.size() || records_[facts.slot] != &facts) return;
  // The last record fills the gap, so removal takes constant time: with five records, unlisting
  // slot 1 moves slot 4's there.
  records_[facts.slot] = records_.back();
  records_[facts.slot]->slot = facts.slot;
  records_.pop_back();
}

// The rows are made room for before the lock, so the lock is held only for
// the copying itself.
void ConnectionTable::CopyRows(std::vector<ConnectionRow>& rows) {
  size_t expected = 0;
  {
    platform::MutexLock lock(mutex_);
    expected = records_.size();
  }
  rows.reserve(rows.size() + expected);
  platform::MutexLock lock(mutex_);
  for (const ConnectionFacts* facts : records_) {
    ConnectionRow& row = rows.emplace_back();
    row.descriptor = facts->descriptor;
    row.listed_order = facts->listed_order;
    row.state = facts->state.load(std::memory_order_relaxed);
    row.last_request_s = facts->last_request_s.load(std::memory_order_relaxed);
    std::memcpy(row.address, facts->address, kAddressTextSize);
    std::memcpy(row.listen_address, facts->listen_address, kAddressTextSize);
  }
}

ConnectionTable& NewConnectionTable() {
  Tables& tables = TheTables();
  platform::MutexLock lock(tables.mutex);
  return tables.tables.emplace_back();
}

std::vector<ConnectionRow> ConnectionRows() {
  std::vector<ConnectionRow> rows;
  {
    Tables& tables = TheTables();
    platform::MutexLock lock(tables.mutex);
    for (ConnectionTable& table : tables.tables) table.CopyRows(rows);
  }
  std::sort(rows.begin(), rows.end(), [](const ConnectionRow& a, const ConnectionRow& b) {
    // For equal descriptors the higher order sorts first, and unique keeps the first: of orders 3
    // and 9, 9 stays.
    return a.descriptor != b.descriptor ? a.descriptor < b.descriptor : a.listed_order > b.listed_order;
  });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const ConnectionRow& a, const ConnectionRow& b) { return a.descriptor == b.descriptor; }),
             rows.end());
  return rows;
}

}  // namespace karvel::stats
