#include "internal/workers/lbworker/public_addresses.hpp"

#include <cstdlib>

#include "internal/api/api.hpp"
#include "internal/base/log.hpp"

namespace kestovan::lbworker {

std::optional<std::vector<std::string>> PublicAddresses::Current() {
  std::string why;
  if (!lookup_) {
    why = "no API URL";
  } else if (auto asked = lookup_(); !asked) {
    why = asked.error().message();
  } else if (asked->empty()) {
    why = "the API server lists no address";
  } else {
    std::lock_guard lock(mu_);
    lastGood_ = *asked;
    return lastGood_;
  }
  if (const char* fixed = std::getenv("KESTOVAN_PUBLIC_IPS"); fixed && *fixed) {
    return std::vector<std::string>{fixed};
  }
  std::lock_guard lock(mu_);
  if (lastGood_) {
    log::Printf("[SERVICE] Public addresses unavailable ({}): keeping the last list", why);
  } else {
    log::Printf(
        "[SERVICE] Public addresses unavailable ({}) and KESTOVAN_PUBLIC_IPS unset: no "
        "monitoring link is published",
        why);
  }
  return lastGood_;
}

PublicAddresses::Lookup ApiServerLookup(const std::string& apiUrl) {
  if (apiUrl.empty()) return nullptr;
  return [apiUrl] { return api::GetKestovanPublicIps(apiUrl); };
}

}  // namespace kestovan::lbworker
