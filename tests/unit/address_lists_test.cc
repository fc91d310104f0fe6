/*
 * Checks how listen addresses and allowed networks are parsed, and how a peer is matched against
 * those networks. Two helpers reduce each result to a string or a bool, so that a case is one
 * table row. One bad entry, even an empty one after a trailing comma, refuses the whole list.
 */
#include "config/address_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/allow_list.h"

namespace karvel {
namespace {

using config::ParseListenList;
using config::ParseNetworkList;

// Each listen address as "text|address|port", or "invalid".
std::string Listen(const std::string& value) {
  const auto list = ParseListenList(value);
  if (!list) return "invalid";
  std::string out;
  for (const config::ListenAddress& a : *list) {
    // A Unix entry has a path in place of address and port. Port 0 in the output means that none
    // was given, which is unambiguous because an explicit ":0" is refused.
    const std::string where =
        a.IsUnix() ? "path=" + a.unix_path : platform::IpText(a.ip) + "|" + std::to_string(a.port);
    out += (out.empty() ? "" : " ") + a.text + "|" + where;
  }
  return out;
}

TEST(ListenList, Entries) {
  // The path limit is tested from both sides: the slash and 106 letters make 107 bytes, which
  // still leave room for the closing null in Linux's 108-byte socket path, and one letter more
  // does not. The embedded-null row passes its length, 9, because a plain literal would end at the
  // null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1|127.0.0.1|0"},
      {"0.0.0.0:20600", "0.0.0.0:20600|0.0.0.0|20600"},
      {"[::1]", "[::1]|::1|0"},
      {"[::]:1", "[::]:1|::|1"},
      {" 10.1.2.3 ,[fe80::1]:65535", "10.1.2.3|10.1.2.3|0 [fe80::1]:65535|fe80::1|65535"},
      {"", "invalid"},
      {"127.0.0.1,", "invalid"},
      {"127.0.0.1:", "invalid"},
      {"127.0.0.1:0", "invalid"},
      {"127.0.0.1:65536", "invalid"},
      {"127.0.0.1:-1", "invalid"},
      {"127.0.0.1:80x", "invalid"},
      {"127.1", "invalid"},
      {"256.0.0.1", "invalid"},
      {"::1", "invalid"},
      {"[::1", "invalid"},
      {"[::1]x", "invalid"},
      {"[127.0.0.1]", "invalid"},
      {"localhost", "invalid"},
      {"127.0.0.1 127.0.0.2", "invalid"},
      {"unix:/run/k.sock, 127.0.0.1", "unix:/run/k.sock|path=/run/k.sock 127.0.0.1|127.0.0.1|0"},
      {"unix:/" + std::string(106, 'a'), "unix:/" + std::string(106, 'a') + "|path=/" + std::string(106, 'a')},
      {"unix:/" + std::string(107, 'a'), "invalid"},
      {"unix:", "invalid"},
      {std::string("unix:/a\0b", 9), "invalid"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(Listen(value), expected) << value;
}

bool Allows(const std::string& allow, const std::string& peer) {
  const auto networks = ParseNetworkList(allow);
  EXPECT_TRUE(networks) << allow;
  const auto ip = peer.find(':') != std::string::npos ? platform::ParseIpv6(peer) : platform::ParseIpv4(peer);
  EXPECT_TRUE(ip) << peer;
  // The expectations above do not stop the helper, so both results are tested again before they
  // are dereferenced.
  return networks && ip && access::Allowed(*networks, *ip);
}

TEST(AllowList, PeersInsideAndOutside) {
  struct Case {
    std::string allow, peer;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the network are ignored
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"::/0", "203.0.113.9", false},  // families never mix
      {"0.0.0.0/0", "::1", false},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"10.0.0.0/8, ::1 ,192.0.2.1", "192.0.2.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Allows(c.allow, c.peer), c.allowed) << c.allow << " " << c.peer;
  // An empty list admits the peer. It is built directly here because the parser refuses empty
  // text.
  EXPECT_TRUE(access::Allowed({}, *platform::ParseIpv4("198.51.100.1")));
}

TEST(AllowList, ValuesThatDoNotParse) {
  for (const char* value : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0.0/+8",
                            "1.2.3.4,", "[::1]", "10.0.0", "host.example"}) {
    EXPECT_FALSE(ParseNetworkList(value)) << value;
  }
}

}  // namespace
}  // namespace karvel
