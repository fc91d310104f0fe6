// IPv4 and IPv6 addresses as karvel keeps them: the family and the bytes in
// network order, their text forms, and the socket-address conversions the
// listeners and the accept loop need. Called by config/ (LISTEN, ALLOW),
// access/ (the allow-list) and platform/sockets; pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvel::platform {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4

  static IpAddress V4(uint32_t ip_network_order);
  uint32_t V4NetworkOrder() const;  // the first 4 bytes
  size_t Size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddress&) const = default;
};

// Dotted decimal a.b.c.d only.
std::optional<IpAddress> ParseIpv4(std::string_view text);
// Any form inet_pton takes for IPv6, without brackets.
std::optional<IpAddress> ParseIpv6(std::string_view text);

// Dotted decimal, or the compressed IPv6 form.
std::string IpText(const IpAddress& address);

}  // namespace karvel::platform
