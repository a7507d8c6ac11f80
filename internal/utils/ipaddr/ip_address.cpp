#include "internal/utils/ipaddr/ip_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace kestovan::ipaddr {
namespace {

// The address family of `text` (AF_INET, AF_INET6), or 0 when it is no address.
int FamilyOf(std::string_view text) {
  // inet_pton reads up to a NUL: a NUL inside the value must not cut it short.
  if (text.find('\0') != std::string_view::npos) return 0;
  const std::string address(text);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, address.c_str(), buffer) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, address.c_str(), buffer) == 1) return AF_INET6;
  return 0;
}

}  // namespace

bool IsIpAddress(std::string_view text) { return FamilyOf(text) != 0; }

bool IsIpv6Address(std::string_view text) { return FamilyOf(text) == AF_INET6; }

bool IsIpAddressOrNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return IsIpAddress(text);
  const int family = FamilyOf(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  if (family == 0 || prefix.empty() || prefix.size() > 3) return false;
  int length = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + (c - '0');
  }
  return length <= (family == AF_INET ? 32 : 128);
}

}  // namespace kestovan::ipaddr
