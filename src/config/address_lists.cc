/*
 * Turns a comma-separated value into a vector of listen addresses or of networks. Both public
 * functions run ParseList, which cuts and trims one entry at a time and passes it to the entry
 * parser it was given. A parser answers nullopt for an entry it cannot take, and the first such
 * answer ends the whole list, so no caller sees a partial result.
 */
#include "config/address_lists.h"

#include <charconv>

namespace karvel::config {
namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Decimal digits only, within [low, high].
std::optional<int> DecimalWithin(std::string_view text, int low, int high) {
  // Five characters are enough for 65535 and keep the value far from overflowing an int; leading
  // zeros count, so "00080" is 80 but "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on "80x" and merely stops at the x, so the end must be compared too. It
  // also reads "-0" as 0, which a prefix's range would let through without the sign test.
  if (error != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+') return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The port after an address; an empty rest means none.
std::optional<uint16_t> PortPart(std::string_view rest) {
  // 0 cannot be mistaken for a written port, as the range below starts at 1.
  if (rest.empty()) return 0;
  if (rest[0] != ':') return std::nullopt;
  const std::optional<int> port = DecimalWithin(rest.substr(1), 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::optional<ListenAddress> ParseUnixEntry(std::string_view entry) {
  const std::string_view path = entry.substr(kUnixPrefix.size());
  if (path.empty() || path.size() > kMaxUnixPathBytes || path.find('\0') != std::string_view::npos) return std::nullopt;
  return ListenAddress{std::string(entry), platform::IpAddress{}, 0, std::string(path)};
}

std::optional<ListenAddress> ParseListenEntry(std::string_view entry) {
  // Tested first, because the colon in the prefix would otherwise be taken for the start of a
  // port.
  if (entry.starts_with(kUnixPrefix)) return ParseUnixEntry(entry);
  std::optional<platform::IpAddress> ip;
  std::string_view rest;
  if (!entry.empty() && entry[0] == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    ip = platform::ParseIpv6(entry.substr(1, close - 1));
    rest = entry.substr(close + 1);
  } else {
    const size_t colon = entry.find(':');
    ip = platform::ParseIpv4(entry.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : entry.substr(colon);
  }
  // rest still has its leading colon, so "[::1]80" fails here.
  const std::optional<uint16_t> port = PortPart(rest);
  if (!ip || !port) return std::nullopt;
  return ListenAddress{std::string(entry), *ip, *port, {}};
}

void ClearHostBits(Network& network) {
  const size_t size = network.base.Size();
  for (size_t i = 0; i < size; ++i) {
    const int kept = network.prefix_bits - static_cast<int>(i * 8);
    if (kept >= 8) continue;
    const auto mask = static_cast<uint8_t>(kept <= 0 ? 0 : 0xFF << (8 - kept));
    network.base.bytes[i] = static_cast<uint8_t>(network.base.bytes[i] & mask);
  }
}

std::optional<Network> ParseNetworkEntry(std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string_view address = entry.substr(0, slash);
  std::optional<platform::IpAddress> ip =
      address.find(':') != std::string_view::npos ? platform::ParseIpv6(address) : platform::ParseIpv4(address);
  if (!ip) return std::nullopt;
  const int longest = ip->v6 ? 128 : 32;
  int prefix = longest;
  if (slash != std::string_view::npos) {
    const std::optional<int> given = DecimalWithin(entry.substr(slash + 1), 0, longest);
    if (!given) return std::nullopt;
    prefix = *given;
  }
  Network network{*ip, prefix};
  ClearHostBits(network);
  return network;
}

template <typename Entry, typename ParseEntry>
std::optional<std::vector<Entry>> ParseList(std::string_view value, ParseEntry parse) {
  std::vector<Entry> entries;
  // The parser runs before the end is tested, so an empty value, or the nothing after a trailing
  // comma, still reaches it as an empty entry.
  for (;;) {
    const size_t comma = value.find(',');
    const std::optional<Entry> entry = parse(Trimmed(value.substr(0, comma)));
    if (!entry) return std::nullopt;
    entries.push_back(*entry);
    if (comma == std::string_view::npos) return entries;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::vector<ListenAddress>> ParseListenList(std::string_view value) {
  return ParseList<ListenAddress>(value, ParseListenEntry);
}

std::optional<std::vector<Network>> ParseNetworkList(std::string_view value) {
  return ParseList<Network>(value, ParseNetworkEntry);
}

}  // namespace karvel::config
