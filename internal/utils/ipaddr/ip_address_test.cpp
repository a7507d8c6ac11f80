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

}  // namespace
}  // namespace kestovan::ipaddr
