// Who may connect: the ALLOW networks checked against a peer's address.
// Called by the accept loop for every accepted connection, before anything
// is sent or logged about it; pure functions, thread-safe.
#pragma once

#include <vector>

#include "config/address_lists.h"
#include "platform/ip_address.h"

namespace karvel::access {

bool InNetwork(const config::Network& network, const platform::IpAddress& address);

// An empty list allows every peer. IPv4 peers meet only IPv4 networks and
// IPv6 peers only IPv6 ones (listeners take IPv6 peers on IPv6 sockets only).
bool Allowed(const std::vector<config::Network>& allow, const platform::IpAddress& peer);

}  // namespace karvel::access
