/*
 * Takes one snapshot of the connection rows and one clock reading, then appends each row's lines
 * straight to the reply text. WriteStat frames each STAT line, and StateName supplies the state
 * word except for the asking connection, which is picked out by its descriptor. With no rows, the
 * reply is just END.
 */
#include "protocol/memcached/connection_stats.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "stats/connection_table.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using stats::ConnectionState;

std::string_view StateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kNew:
      return "conn_new_cmd";
    case ConnectionState::kReading:
      return "conn_read";
    case ConnectionState::kReadingBlock:
      return "conn_nread";
    case ConnectionState::kSending:
      return "conn_mwrite";
    case ConnectionState::kClosing:
      return "conn_closing";
    case ConnectionState::kListening:
      return "conn_listening";
  }
  // Reached only by a value outside the enumerators above.
  return "conn_read";
}

void WriteStat(std::string& text, int descriptor, std::string_view name, std::string_view value) {
  text.append("STAT ");
  text::AppendDecimal(text, static_cast<uint64_t>(descriptor));
  text.push_back(':');
  text.append(name);
  text.push_back(' ');
  text.append(value);
  text.append("\r\n");
}

}  // namespace

void WriteConnectionStats(int own_socket, ReplyBuffer& out) {
  const std::vector<stats::ConnectionRow> rows = stats::ConnectionRows();
  // The division drops the fraction: at 12999 ms now_s is 12, and a last request at second 10
  // shows as 2. A row stamped later than now_s shows 0, not a negative number.
  const int64_t now_s = platform::MonotonicMs() / 1000;
  std::string& text = out.Text();
  for (const stats::ConnectionRow& row : rows) {
    // A listening row keeps its own state and idle time even if its descriptor equals own_socket.
    const bool own = row.descriptor == own_socket && row.state != ConnectionState::kListening;
    WriteStat(text, row.descriptor, "addr", row.address);
    if (row.state != ConnectionState::kListening) WriteStat(text, row.descriptor, "listen_addr", row.listen_address);
    WriteStat(text, row.descriptor, "state", own ? "conn_parse_cmd" : StateName(row.state));
    // The asker's own request is the one running now.
    const int64_t idle_s = own ? 0 : std::max<int64_t>(0, now_s - row.last_request_s);
    WriteStat(text, row.descriptor, "secs_since_last_cmd", std::to_string(idle_s));
  }
  text.append("END\r\n");
}

}  // namespace karvel::protocol::memcached
