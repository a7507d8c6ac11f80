// tests/support/host_peers/wireguard_peer.hpp
//
// Tests only: a userspace WireGuard interface (wireguard-go) inside a network namespace of its
// own, so that a rendered wg-quick file goes through the real parser: `wg-quick strip` drops
// the wg-quick keys, `wg setconf` loads the rest into the interface. The namespace and the
// interface carry a name unique to this process (the control sockets in /var/run/wireguard are
// shared by all namespaces) and are removed when the object goes. Needs root.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::host_peers {

class WireguardDevice {
 public:
  static Result<std::unique_ptr<WireguardDevice>> Start();
  ~WireguardDevice();
  WireguardDevice(const WireguardDevice&) = delete;
  WireguardDevice& operator=(const WireguardDevice&) = delete;

  // Loads the wg-quick file `path` (named "<interface name>.conf") into the interface.
  Result<> SetConf(const std::string& path) const;
  // `wg showconf`: what the interface holds now.
  harness::ProgramResult ShowConf() const;

 private:
  explicit WireguardDevice(std::string name) : name_(std::move(name)) {}
  std::string name_;  // of both the namespace and the interface
};

}  // namespace kestovan::host_peers
