/*
 * Decides whether a text is an IP address, a network or a host name, without looking anything up.
 * The address checks rest on FamilyOf, which leaves the parsing to inet_pton, while names are
 * split at their dots and checked label by label. IsHost joins the two and tries the address
 * first.
 */
#include "internal/utils/ipaddr/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace kestovan::ipaddr {
namespace {

// The address family of `text` (AF_INET, AF_INET6), or 0 when it is no address.
int FamilyOf(std::string_view text) {
  // inet_pton reads up to a NUL: a NUL inside the value must not cut it short.
  if (text.find('\0') != std::string_view::npos) return 0;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string address(text);
  // Room for an IPv6 address, the larger of the two; the parsed bytes are not used.
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, address.c_str(), buffer) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, address.c_str(), buffer) == 1) return AF_INET6;
  return 0;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

}  // namespace

bool IsIpAddress(std::string_view text) { return FamilyOf(text) != 0; }

bool IsIpv6Address(std::string_view text) { return FamilyOf(text) == AF_INET6; }

bool IsIpAddressOrNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return IsIpAddress(text);
  const int family = FamilyOf(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  // At most three digits keep the length at 999 or less, so the sum below cannot overflow.
  if (family == 0 || prefix.empty() || prefix.size() > 3) return false;
  int length = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + (c - '0');
  }
  return length <= (family == AF_INET ? 32 : 128);
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    // For the last label `dot` is npos and substr stops at the end of the text. In "a..b" the
    // second label has length 0 and is refused, as is the empty one after a final dot.
    if (!IsLabel(text.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsHost(std::string_view text) {
  if (IsIpAddress(text)) return true;
  if (!IsHostName(text)) return false;
  // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole text is the last label.
  const std::string_view last = text.substr(text.rfind('.') + 1);
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace kestovan::ipaddr
