/*
 * Runs tables of texts through the address and host checks, each row giving the expected answer of
 * every check in its test. Since one text goes to all of them, a row also shows where they differ,
 * as for a network that is no address. The length limit of a host name is tested apart, on a text
 * built to fit it exactly.
 */
#include "internal/utils/ipaddr/ip_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::ipaddr {
namespace {

TEST(IpAddressTest, Cases) {
  struct Case {
    std::string text;
    bool address;
    bool ipv6;
    bool network;
  };
  // The text with a NUL inside is built with its length, 8 characters plus the NUL and the x,
  // because a plain literal would end at the NUL and pass as an address.
  const Case cases[] = {
      {"10.0.0.1", true, false, true},        {"2001:db8::1", true, true, true},
      {"::ffff:10.0.0.1", true, true, true},  {"172.24.0.0/16", false, false, true},
      {"10.0.0.0/0", false, false, true},     {"2001:db8::/128", false, false, true},
      {"10.0.0.0/33", false, false, false},   {"2001:db8::/129", false, false, false},
      {"10.0.0.0/", false, false, false},     {"10.0.0.0/1a", false, false, false},
      {"10.0.0.0/16/8", false, false, false}, {"", false, false, false},
      {"10.0.0", false, false, false},        {"010.0.0.1", false, false, false},
      {"10.0.0.1 ", false, false, false},     {"10.0.0.1\n", false, false, false},
      {"10.0.0.1\"", false, false, false},    {std::string("10.0.0.1\0x", 10), false, false, false},
      {"fe80::1%eth0", false, false, false},  {"host.example", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIpAddress(c.text), c.address) << c.text;
    EXPECT_EQ(IsIpv6Address(c.text), c.ipv6) << c.text;
    EXPECT_EQ(IsIpAddressOrNetwork(c.text), c.network) << c.text;
  }
}

// A host is an address or a name, each checked as such: a text that is neither (or a malformed
// address that only looks like a name) is refused.
TEST(IpAddressTest, HostNamesAndHosts) {
  struct Case {
    std::string text;
    bool name;
    bool host;
  };
  const Case cases[] = {
      {"server.internal", true, true},
      {"localhost", true, true},
      {"a-b.c1.io", true, true},
      {"172.24.0.9.cccc", true, true},
      {std::string(63, 'a') + ".example", true, true},
      {"10.0.0.1", true, true},  // an address, whose labels also spell a name
      {"fd00::1", false, true},
      {"10.0.0.300", true, false},
      {"10.0.0", true, false},
      {"", false, false},
      {"server.internal.", false, false},
      {"a..b", false, false},
      {"-a.b", false, false},
      {"a-.b", false, false},
      {"host_name", false, false},
      {"*.example.com", false, false},
      {"server internal", false, false},
      {"server\n- evil", false, false},
      {"server\"", false, false},
      {std::string("server\0x", 8), false, false},
      {std::string(64, 'a') + ".example", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHostName(c.text), c.name) << c.text;
    EXPECT_EQ(IsHost(c.text), c.host) << c.text;
  }
  // Grows from 1 character by 2 at a time, so it reaches exactly 253, as 127 labels of one letter.
  std::string longest;
  while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
  EXPECT_TRUE(IsHost(longest));
  // The last label becomes "aa", which is valid in itself, so only the total of 254 is refused.
  EXPECT_FALSE(IsHost(longest + "a"));
}

}  // namespace
}  // namespace kestovan::ipaddr
