/*
 * Converts addresses between text, the 32-bit IPv4 form and the stored bytes, leaving the syntax
 * to inet_pton and inet_ntop. Both parsers share Parse, which differs between them only in the
 * family.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace karvel::platform {
namespace {

// inet_pton needs a terminated string; longer texts are no address.
constexpr size_t kLongestText = INET6_ADDRSTRLEN;

std::optional<IpAddress> Parse(std::string_view text, bool v6) {
  if (text.empty() || text.size() >= kLongestText) return std::nullopt;
  char terminated[kLongestText] = {};
  // The array starts as zeros and the text is shorter than it, so a terminator always follows the
  // copied bytes.
  std::memcpy(terminated, text.data(), text.size());
  IpAddress address;
  address.v6 = v6;
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, terminated, address.bytes.data()) != 1) return std::nullopt;
  return address;
}

}  // namespace

IpAddress IpAddress::V4(uint32_t ip_network_order) {
  IpAddress address;
  std::memcpy(address.bytes.data(), &ip_network_order, sizeof ip_network_order);
  return address;
}

uint32_t IpAddress::V4NetworkOrder() const {
  uint32_t ip = 0;
  std::memcpy(&ip, bytes.data(), sizeof ip);
  return ip;
}

std::optional<IpAddress> ParseIpv4(std::string_view text) { return Parse(text, false); }
std::optional<IpAddress> ParseIpv6(std::string_view text) { return Parse(text, true); }

std::string IpText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace karvel::platform
