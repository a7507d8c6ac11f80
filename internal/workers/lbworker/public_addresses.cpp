#include "internal/workers/lbworker/public_addresses.hpp"

#include <cstdlib>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/utils/ipaddr/ip_address.hpp"

namespace kestovan::lbworker {
namespace {

// The entries of `addresses` (from `source`) that an allow rule can carry: one address or range
// each. Every other is dropped with a line, since a proxy would read an empty one as every
// source.
std::vector<std::string> Usable(const std::vector<std::string>& addresses,
                                std::string_view source) {
  std::vector<std::string> usable;
  for (const std::string& address : addresses) {
    if (!ipaddr::IsIpAddressOrNetwork(address)) {
      log::Printf("[SERVICE] Ignoring a public address from {}: invalid public address {}", source,
                  text::Quote(address));
      continue;
    }
    usable.push_back(address);
  }
  return usable;
}

// KESTOVAN_PUBLIC_IPS split at its commas, each entry without its surrounding blanks.
std::vector<std::string> FixedAddresses() {
  const char* fixed = std::getenv("KESTOVAN_PUBLIC_IPS");
  if (!fixed || !*fixed) return {};
  std::vector<std::string> entries;
  std::string_view rest = fixed;
  while (true) {
    const size_t comma = rest.find(',');
    entries.emplace_back(text::TrimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace

std::optional<std::vector<std::string>> PublicAddresses::Current() {
  std::string why;
  if (!lookup_) {
    why = "no API URL";
  } else if (auto asked = lookup_(); !asked) {
    why = asked.error().message();
  } else if (auto usable = Usable(*asked, "the API server"); usable.empty()) {
    why = "the API server lists no valid address";
  } else {
    std::lock_guard lock(mu_);
    lastGood_ = std::move(usable);
    return lastGood_;
  }
  if (auto fixed = Usable(FixedAddresses(), "KESTOVAN_PUBLIC_IPS"); !fixed.empty()) return fixed;
  std::lock_guard lock(mu_);
  if (lastGood_) {
    log::Printf("[SERVICE] Public addresses unavailable ({}): keeping the last list", why);
  } else {
    log::Printf(
        "[SERVICE] Public addresses unavailable ({}) and KESTOVAN_PUBLIC_IPS unset or without a "
        "valid address: no monitoring link is published",
        why);
  }
  return lastGood_;
}

PublicAddresses::Lookup ApiServerLookup(const std::string& apiUrl) {
  if (apiUrl.empty()) return nullptr;
  return [apiUrl] { return api::GetKestovanPublicIps(apiUrl); };
}

}  // namespace kestovan::lbworker
