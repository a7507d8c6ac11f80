// internal/workers/lbworker/public_addresses.hpp
//
// The platform's public addresses, the only sources the load balancer's monitoring rules
// allow. Asked of the API server at every replica run. Only entries that are one address or CIDR
// range each (ipaddr::IsIpAddressOrNetwork) are kept; any other (an empty text reads as every
// source in a proxy's allow rule) is dropped with a log line, and a list left without an entry
// counts as no list. When the question fails (or the worker has no API URL, or the answer lists no
// valid address), KESTOVAN_PUBLIC_IPS stands in, split at its commas and filtered the same way,
// else the last valid list the API server gave. With none of them there is no list at all: the
// caller then publishes no monitoring link, since a rule with no allowed range is open to
// every source. Each fallback is logged with its reason.
// Thread-safe: replica runs of one process share one PublicAddresses (the last good list is
// kept under its lock).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::lbworker {

class PublicAddresses {
 public:
  using Lookup = std::function<Result<std::vector<std::string>>()>;

  // `lookup` asks the API server; null when the worker has no API URL.
  explicit PublicAddresses(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The addresses to allow (never empty), or nothing when no list is known.
  std::optional<std::vector<std::string>> Current();

 private:
  const Lookup lookup_;
  std::mutex mu_;
  std::optional<std::vector<std::string>> lastGood_;  // guarded by mu_
};

// GetKestovanPublicIps of `apiUrl`, or null for an empty URL.
PublicAddresses::Lookup ApiServerLookup(const std::string& apiUrl);

}  // namespace kestovan::lbworker
