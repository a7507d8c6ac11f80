// internal/utils/ipaddr/ip_address.hpp
//
// The one check for a value from outside that is about to stand in a host file as an IP
// address (a wg-quick line, an authorized-keys "from" option, a hosts entry): only what
// inet_pton(3) reads as a whole IPv4 address (dotted decimal) or IPv6 address is accepted, so
// no blank, quote, line break or other text can ride along. Beside it, the one check of a DNS
// host name, for the places that take a name as well as an address (a scrape target, a mesh
// endpoint).
//   IsIpAddress          an IPv4 or IPv6 address;
//   IsIpv6Address        an IPv6 address (written "[addr]:port" in an endpoint);
//   IsIpAddressOrNetwork an address, or an address, "/" and a prefix length of its family
//                        (0-32 for IPv4, 0-128 for IPv6) in decimal digits;
//   IsHostName           a DNS host name: dot-separated labels of letters, digits and inner
//                        hyphens, 1 to 63 characters each, 253 at most in all, no final dot;
//   IsHost               an IP address, or a host name whose last label is not all digits
//                        (so that a mistyped IPv4 address is refused, not looked up as a name).
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace kestovan::ipaddr {

bool IsIpAddress(std::string_view text);
bool IsIpv6Address(std::string_view text);
bool IsIpAddressOrNetwork(std::string_view text);
bool IsHostName(std::string_view text);
bool IsHost(std::string_view text);

}  // namespace kestovan::ipaddr
