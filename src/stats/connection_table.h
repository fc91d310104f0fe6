// The open connections and listening sockets as "stats conns" lists them.
// Each connection has a ConnectionFacts record that its own thread fills:
// the texts once, before the record is listed, and the state and the time of
// its last request with relaxed stores, only when they change, so the
// serving path writes nothing shared. Records are listed in tables, one per
// worker and one for the accept loop's listeners; a table's lock is taken
// only to list or unlist a record and by a reader copying the rows out, so a
// reader holds up no request and a record that closes meanwhile is simply
// left out. Used by the workers and start-up (writers) and the memcached
// dialect's stats (the reader), from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/locks.h"

namespace karvel::stats {

enum class ConnectionState : uint8_t {
  kNew,           // nothing received yet
  kReading,       // waiting for or part way through a command line
  kReadingBlock,  // part way through a data block
  kSending,       // replies wait for the socket to take them
  kClosing,       // only the last replies remain before the close
  kListening,     // a listening socket
};

// Long enough for "unix:" and the longest socket path, or any IP form.
inline constexpr size_t kAddressTextSize = 128;

struct ConnectionFacts {
  int descriptor = -1;
  char address[kAddressTextSize] = {};         // the peer, or a listener's own address
  char listen_address[kAddressTextSize] = {};  // the listener a connection came in on; empty for a listener
  std::atomic<ConnectionState> state{ConnectionState::kNew};
  std::atomic<int64_t> last_request_s{0};  // monotonic seconds
  size_t slot = 0;                         // its place in its table, kept by the table
  uint64_t listed_order = 0;               // set by List: later records have higher ones

  // Texts longer than kAddressTextSize - 1 bytes are cut.
  void SetTexts(int socket, std::string_view peer, std::string_view listener);
  void SetState(ConnectionState now) {
    if (state.load(std::memory_order_relaxed) != now) state.store(now, std::memory_order_relaxed);
  }
  void SetLastRequest(int64_t seconds) {
    if (last_request_s.load(std::memory_order_relaxed) != seconds)
      last_request_s.store(seconds, std::memory_order_relaxed);
  }
};

// A record as a reader sees it, copied out of its table.
struct ConnectionRow {
  int descriptor = -1;
  uint64_t listed_order = 0;
  ConnectionState state = ConnectionState::kNew;
  int64_t last_request_s = 0;
  char address[kAddressTextSize] = {};
  char listen_address[kAddressTextSize] = {};
};

class ConnectionTable {
 public:
  // The record must stay where it is until Unlist; false, with nothing
  // listed, when memory ran out.
  bool List(ConnectionFacts& facts);
  void Unlist(ConnectionFacts& facts);
  void CopyRows(std::vector<ConnectionRow>& rows);

 private:
  platform::Mutex mutex_;
  std::vector<ConnectionFacts*> records_ GUARDED_BY(mutex_);
};

// A table of the process's, never destroyed; every thread that owns
// connections takes one of its own.
ConnectionTable& NewConnectionTable();

// Every listed record of every table, by descriptor. The tables are copied
// one after the other, so a descriptor closed in one and taken again in
// another meanwhile can be met twice: only its later record is given.
std::vector<ConnectionRow> ConnectionRows();

}  // namespace karvel::stats
