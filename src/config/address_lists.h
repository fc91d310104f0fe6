// The address lists of the configuration: LISTEN's listen addresses and
// ALLOW's client networks, parsed from their comma-separated values. Called
// by the configuration reader; the allow-list check (access/) and start-up
// read the results. Pure functions, thread-safe.
//
// A listen address is IPv4 "a.b.c.d" or IPv6 in brackets "[addr]", each with
// an optional ":port" (1 to 65535), or a Unix socket "unix:<path>" (a path
// of 1 to kMaxUnixPathBytes bytes, what sockaddr_un holds). A network is an IPv4 or IPv6 address
// with an optional "/prefix" (at most 32 or 128; none: that one address).
// Spaces around an entry are ignored; an empty entry, or any entry that does
// not parse, makes the whole value invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace karvel::config {

inline constexpr size_t kMaxUnixPathBytes = 107;
inline constexpr std::string_view kUnixPrefix = "unix:";

struct ListenAddress {
  std::string text;  // the entry as written, for start-up's lines
  platform::IpAddress ip;
  uint16_t port = 0;      // host order; 0: the port start-up finds for every listener
  std::string unix_path;  // set for a Unix socket, which has no ip or port
  bool IsUnix() const { return !unix_path.empty(); }
  bool operator==(const ListenAddress&) const = default;
};

struct Network {
  platform::IpAddress base;  // bits past the prefix are zero
  int prefix_bits = 0;
  bool operator==(const Network&) const = default;
};

std::optional<std::vector<ListenAddress>> ParseListenList(std::string_view value);
std::optional<std::vector<Network>> ParseNetworkList(std::string_view value);

}  // namespace karvel::config
