// The memcached dialect's "stats conns": a group of lines per listening
// socket and per open connection, by descriptor, as memcached prints them:
//   STAT <fd>:addr <name>
//   STAT <fd>:listen_addr <listener's name>   (connections only)
//   STAT <fd>:state <memcached's state name>
//   STAT <fd>:secs_since_last_cmd <seconds>
// The facts come from stats/connection_table; the connection asking is in
// the midst of a command, and says so. Called by the memcached commands from
// any worker thread.
#pragma once

#include "protocol/reply_buffer.h"

namespace karvel::protocol::memcached {

void WriteConnectionStats(int own_socket, ReplyBuffer& out);

}  // namespace karvel::protocol::memcached
