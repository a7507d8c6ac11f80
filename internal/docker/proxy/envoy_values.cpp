/*
 * Judges single values and returns an empty Result for an acceptable one, or an error that names
 * the field and shows the value. The checks build on one another: paths and links on mesh names,
 * links also on protocols and ports, while address and host syntax is left to ipaddr. Nothing is
 * trimmed or repaired in what the caller holds, so the caller must go on with exactly the text it
 * passed in and leave it out on an error.
 */
#include "internal/docker/proxy/envoy_values.hpp"

#include "internal/base/text.hpp"
#include "internal/utils/ipaddr/ip_address.hpp"

namespace kestovan::docker {
namespace {

// Plain ASCII ranges, independent of the locale: a byte of a multi-byte UTF-8 character lies in
// none of them, whether char is signed or not.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The value is quoted with escapes, so a refused value holding a line feed still gives a one-line
// message.
std::unexpected<Error> Invalid(std::string_view what, std::string_view value) {
  return Failf("invalid {} {}", what, text::Quote(value));
}

}  // namespace

Result<void> CheckMeshName(std::string_view what, std::string_view value) {
  if (value.empty()) return Invalid(what, value);
  for (char c : value) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return Invalid(what, value);
  }
  return {};
}

Result<void> CheckOptionalMeshName(std::string_view what, std::string_view value) {
  if (value.empty()) return {};
  return CheckMeshName(what, value);
}

Result<void> CheckMeshPath(std::string_view what, std::string_view value) {
  for (size_t start = 0;;) {
    const size_t slash = value.find('/', start);
    // Without a further slash, npos - start is merely a huge count that substr clamps to the rest.
    // For "web/" the second round starts at 4, the size of the text, and yields an empty segment,
    // which CheckMeshName refuses.
    const std::string_view segment = value.substr(start, slash - start);
    if (!CheckMeshName(what, segment) || segment == "." || segment == "..") {
      return Invalid(what, value);
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<void> CheckDisplayName(std::string_view what, std::string_view value) {
  if (value.empty()) return Invalid(what, value);
  for (size_t i = 0; i < value.size();) {
    const size_t length = text::Utf8SequenceLength(value, i);
    if (length == 0) return Failf("invalid {} {}: not UTF-8", what, text::Quote(value));
    // A nonzero length means the whole sequence lies within value, so a lead of 0xc2 has its
    // second byte at i + 1.
    const auto lead = static_cast<unsigned char>(value[i]);
    // C0 and DEL, and C1 (U+0080 to U+009F, written 0xC2 0x80-0x9F).
    const bool control = lead < 0x20 || lead == 0x7f ||
                         (lead == 0xc2 && static_cast<unsigned char>(value[i + 1]) < 0xa0);
    if (control) return Failf("invalid {} {}: a control character", what, text::Quote(value));
    i += length;
  }
  return {};
}

Result<void> CheckMeshProtocol(std::string_view what, std::string_view value, bool allowEmpty) {
  if (value == "tcp" || value == "udp" || (allowEmpty && value.empty())) return {};
  return Invalid(what, value);
}

Result<void> CheckPort(std::string_view what, int64_t value) {
  if (value >= 1 && value <= 65535) return {};
  return Failf("invalid {} {}", what, value);
}

Result<void> CheckIpAddress(std::string_view what, std::string_view value) {
  if (!ipaddr::IsIpAddress(value)) return Invalid(what, value);
  return {};
}

Result<void> CheckHost(std::string_view what, std::string_view value) {
  if (!ipaddr::IsHost(value)) return Invalid(what, value);
  return {};
}

Result<void> CheckDomainName(std::string_view what, std::string_view value) {
  std::string_view name = value;
  // Just one "*." comes off, and the rest must be a host name by itself: "*." leaves nothing and
  // is refused.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (!ipaddr::IsHostName(name)) return Invalid(what, value);
  return {};
}

Result<void> CheckIpRanges(std::string_view what, std::string_view value) {
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    // A trailing comma puts start at the end of the text, so the last entry is empty and the whole
    // list is refused.
    std::string_view entry = value.substr(start, comma - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!ipaddr::IsIpAddressOrNetwork(entry)) return Invalid(what, value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

Result<void> CheckUrlPrefix(std::string_view what, std::string_view value) {
  static constexpr std::string_view kAllowed = "/-._~%!&*+,;=:@";
  if (!value.starts_with('/')) return Invalid(what, value);
  for (char c : value) {
    if (!IsAlnum(c) && kAllowed.find(c) == std::string_view::npos) return Invalid(what, value);
  }
  return {};
}

Result<void> CheckMeshLink(const openapi::ListServicesResponseServiceLink& link) {
  if (auto r = CheckMeshName("service id", link.ToServiceId); !r) return r;
  if (auto r = CheckOptionalMeshName("environment uuid", link.EnvironmentUuid); !r) return r;
  if (auto r = CheckMeshProtocol("protocol", link.ToServiceProtocol, true); !r) return r;
  if (auto r = CheckPort("service port", link.ToServicePort); !r) return r;
  return CheckPort("local port", link.LocalExposedPort);
}

}  // namespace kestovan::docker
