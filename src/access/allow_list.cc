/*
 * Compares an address with each network a byte at a time, stopping at the first match.
 */
#include "access/allow_list.h"

namespace karvel::access {

bool InNetwork(const config::Network& network, const platform::IpAddress& address) {
  if (network.base.v6 != address.v6) return false;
  int bits = network.prefix_bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    // A /20 leaves 4 bits for the third byte, so its mask is 0xF0; base bits past the prefix must
    // be zero to match.
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((address.bytes[i] & mask) != network.base.bytes[i]) return false;
  }
  return true;
}

bool Allowed(const std::vector<config::Network>& allow, const platform::IpAddress& peer) {
  if (allow.empty()) return true;
  for (const config::Network& network : allow) {
    if (InNetwork(network, peer)) return true;
  }
  return false;
}

}  // namespace karvel::access
