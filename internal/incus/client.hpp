// internal/incus/client.hpp
//
// The micro virtual machine manager: what the instance role and the micro virtual machine
// backups do with Incus instances of type "container" named like a replica's container.
// Create one from an image address (downloaded, imported, used by fingerprint) or an image
// alias on a remote image server, start, stop, ask whether it exists or runs, find its IPv4
// address, wire its outbound mesh ports to the replica's sidecar and its log port to the host's
// log shipper (proxy devices), open the shared network ACL "bridge-acl" for inbound mesh
// traffic, and take and delete snapshots. Every Incus error is returned unchanged; only the
// address lookup is retried, and an ACL write that lost a race with another writer (a stale
// entity tag) is read and written again, so no one's rules are overwritten.
//
// An image address must be http or https (TLS peers verified); it is downloaded into a file
// of its own made in the download directory, which is removed on every way out. The client
// keeps no state besides its settings and takes no lock; thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/incus/incus_cli.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::incus {

struct Settings {
  // The daemon's unix socket: INCUS_SOCKET, default kDefaultSocket.
  std::string SocketPath{};
  // Remote image server and protocol for images given as an alias:
  // INCUS_INSTANCE_SOURCE_SERVER (default kDefaultSourceServer) and
  // INCUS_INSTANCE_SOURCE_PROTOCOL (default "simplestreams"); set but empty wins.
  std::string SourceServer{};
  std::string SourceProtocol{};
  // Where images given by address are downloaded; it must exist: INCUS_DOWNLOAD_DIR, default
  // kDefaultDownloadDir.
  std::string DownloadDir{};
  // The address lookup: attempts and the pause between two.
  int AddressAttempts = 10;
  std::chrono::nanoseconds AddressPause = std::chrono::seconds(5);
  // The longest wait for one background operation of the daemon (an image import included).
  std::chrono::seconds OperationWait = std::chrono::minutes(10);
};

inline constexpr char kDefaultSocket[] = "/var/lib/incus/unix.socket";
inline constexpr char kDefaultDownloadDir[] = "/data/kestovan/tmp";
inline constexpr char kDefaultSourceServer[] = "https://images.linuxcontainers.org";
inline constexpr char kNetworkAcl[] = "bridge-acl";

// The settings from the environment (the rule of metadata/env.hpp).
Settings LoadSettings();

class Client {
 public:
  Client(std::shared_ptr<IncusCLIInterface> incusClient, Settings settings)
      : incusClient_(std::move(incusClient)), settings_(std::move(settings)) {}

  using Service = openapi::ListServicesResponseService;
  using Link = openapi::ListServicesResponseServiceLink;

  // Creates the instance `containerId`, not started; nothing when it exists already.
  Result<void> CreateMicroVM(const Service& service, const std::string& containerId);
  bool MicroVMExists(const std::string& containerId);
  // True when it exists and its status is exactly "Running".
  bool IsMicroVMRunning(const std::string& containerId);
  // Not IsMicroVMRunning; never fails.
  Result<bool> NeedsMicroVMRestart(const Service& service, const std::string& containerId,
                                   bool freshStart, bool isOutdated);
  // "unfreeze" for a frozen instance, "start" otherwise; nothing when it runs.
  Result<void> StartMicroVM(const std::string& containerId);
  // Forced stop; nothing when it is stopped.
  Result<void> StopMicroVM(const std::string& containerId);
  // The first global "inet" address of eth0, looked up AddressAttempts times.
  Result<std::string> GetMicroVMIPV4Address(const std::string& containerId);
  // The "vector" device, and "envoy-tcp"/"envoy-udp" for the links of that protocol.
  Result<void> BindEgressPorts(const std::string& containerId, const std::vector<Link>& links,
                               const std::string& envoyIP);
  // Replaces the ingress rules of the pair (source, dest) by one rule per port.
  Result<void> UpdateNetworkAcl(const std::vector<openapi::ServicePortSchema>& ports,
                                const std::string& source, const std::string& dest);
  Result<std::vector<Instance>> GetIncusInstances();
  Result<InstanceState> GetIncusInstanceState(const std::string& name);
  // Replaces a snapshot of that name; not stateful; expiring at `expiresAt` when given.
  Result<void> CreateInstanceSnapshot(
      const std::string& containerId, const std::string& snapName,
      std::optional<std::chrono::system_clock::time_point> expiresAt);
  // Nothing when no snapshot of that name can be fetched.
  Result<void> DeleteInstanceSnapshot(const std::string& containerId, const std::string& snapName);
  bool InstanceSnapshotExists(const std::string& containerId, const std::string& snapName);

 private:
  // The fingerprint of the image at `address`, imported unless the daemon has it already.
  Result<std::string> importImage(const std::string& address);

  // The instance, fetched with its state; nothing when its status is `status` already.
  Result<std::optional<Instance>> instanceUnlessIn(const std::string& containerId,
                                                   const std::string& status);

  const std::shared_ptr<IncusCLIInterface> incusClient_;
  const Settings settings_;
};

// Connects to the daemon on settings.SocketPath; fails when it does not answer.
Result<std::unique_ptr<Client>> NewClient(const Settings& settings);

// The instance configuration set at creation (security, "user.kestovan." keys, limits).
ConfigMap InstanceConfig(const Client::Service& service, const std::string& containerId);

// The device table after BindEgressPorts' change of `devices`.
DeviceMap EgressDevices(DeviceMap devices, const std::vector<Client::Link>& links,
                        const std::string& envoyIP);

// The ingress rules after UpdateNetworkAcl's change of `ingress`.
std::vector<NetworkACLRule> IngressRules(std::vector<NetworkACLRule> ingress,
                                         const std::vector<openapi::ServicePortSchema>& ports,
                                         const std::string& source, const std::string& dest);

}  // namespace kestovan::incus
