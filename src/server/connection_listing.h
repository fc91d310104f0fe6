// The names the connection listing ("stats conns") gives sockets, in
// memcached's forms: "tcp:<ip>:<port>", "tcp6:[<ip>]:<port>", "unix:<path>"
// for a listener; a peer on a Unix socket (which has no name of its own)
// reads "unix", as in the console and log lines. Also lists the
// listening sockets, once, in a table of their own. Called by start-up's
// accept loop.
#pragma once

#include <string>
#include <vector>

#include "platform/sockets.h"

namespace karvel::server {

std::string ListedPeerText(const platform::PeerAddress& peer);

// Lists each listener and gives their names, in the listeners' order.
std::vector<std::string> ListListeners(const std::vector<platform::Socket>& listeners);

}  // namespace karvel::server
