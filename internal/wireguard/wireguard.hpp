// internal/wireguard/wireguard.hpp
//
// The WireGuard overlay of an environment group, as files and host commands: every topology
// message becomes the interface file "wg0" (instance and load-balancer roles), one gateway
// interface file "wg.<lb private address>" per load balancer (instance and server roles) and
// the hosts file mapping each private address to "<address>.<instance uuid>". The worker never
// configures an interface itself: host commands named by the settings apply the files, each
// within metadata::HostCommandTimeLimit() (a time-out is that command's failure).
//
//   Run(role, topology)   role "instance", "lb" or "server":
//     - wg0 ("instance-wg0.conf" / "lb.conf" from config/wireguard), written only when it
//       has peers and its content changed, then "<reload> 'wg0'";
//     - gateways ("instance-gw.conf"), each reloaded as "<reload> '<name>'" when it changed,
//       and "<clean> '<gw1>' '<gw2>'..." on every run that has gateways;
//     - the hosts file ("hosts.conf"), then "<hostsreload>" when it changed.
//     A reload that failed stays owed by this Client: the next run takes it again, with or
//     without a change, until it succeeds (a restarted worker owes nothing).
//     wg0 and hosts failures end the run with an error ("error with command <path>. Error
//     <err> - Stderr <stderr>" for a command); gateway and clean failures are only logged
//     ("[Wireguard] ..."). IGNORE_WIREGUARD (set, not empty) skips everything.
//   GetPublicKey()        the host's own public key, as reported to the orchestrator.
//
// The files are wg-quick files, run by root: a topology value that could add a line (a
// PostUp command) never reaches them. A peer key must be the base64 of 32 bytes, an address
// must be an IPv4 or IPv6 address, a uuid hexadecimal digits and dashes; a peer or host entry
// that fails is left out with a log line "[Wireguard] Ignoring ...". IPv6 endpoints are
// written "[addr]:port". The WireGuard files (they hold the private key) are made 0600 on
// every write; the hosts file keeps the template writer's mode.
//
// Not thread-safe by itself: the topology handlers run it under their job key.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/utils/pending_actions.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::wireguard {

struct Settings {
  float WireguardListenPort = 51820;
  std::string WireguardMTU;
  std::string WireguardReloadCmd;
  std::string WireguardCleanCmd;  // left empty by the lb role
  std::string WireguardPrivateKey;
  std::string WireguardPublicKey;
  std::string WireguardSubnet;
  std::string HostfileReloadCmd;
};

// The settings from WIREGUARD_MTU, WIREGUARD_RELOAD_PATH, WIREGUARD_CLEAN_PATH,
// WIREGUARD_PRIVATE_KEY, WIREGUARD_PUBLIC_KEY, WIREGUARD_SUBNET and HOSTFILE_RELOAD_PATH (an
// unset variable gives the empty text). The lb role clears WireguardCleanCmd.
Settings LoadSettings();

// Where the files go: "/etc/wireguard" and "/opt/kestovan/etc/hosts" on a host.
struct Paths {
  std::string WireguardDir = "/etc/wireguard";
  std::string HostsFile = "/opt/kestovan/etc/hosts";
};

class Client {
 public:
  explicit Client(Settings settings, Paths paths = {})
      : settings_(std::move(settings)), paths_(std::move(paths)) {}

  Result<> Run(std::string_view role, const openapi::GetTopologyResponse& topology);
  const std::string& GetPublicKey() const { return settings_.WireguardPublicKey; }

 private:
  Settings settings_;
  Paths paths_;
  utils::PendingActions reloads_;  // keyed by the path of the file each reload applies
};

inline Client NewWireguardClient(Settings settings) { return Client(std::move(settings)); }

}  // namespace kestovan::wireguard
