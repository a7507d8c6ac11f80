/*
 * Turns requests about one replica's instance into calls on the shared Incus interface. Free
 * functions build the values that are sent (configuration, device table, ACL rules), and the
 * Client methods fetch the current object, pass it through such a function and write it back with
 * the entity tag they read. Creation goes from the image text through the scheme check to either a
 * download and import or a remote alias. Creating, starting, stopping and deleting a snapshot
 * first ask the daemon for the present state and succeed without a change when nothing is left to
 * do, so a caller can repeat them.
 */
#include "internal/incus/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>

#include "internal/base/file_io.hpp"
#include "internal/base/on_exit.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/incus/rest_connection.hpp"
#include "internal/metadata/env.hpp"
#include "internal/utils/digest/sha256.hpp"
#include "internal/utils/http/http.hpp"
#include "internal/utils/http/url/url.hpp"
#include "internal/utils/retry/retry.hpp"

namespace kestovan::incus {
namespace {

// An ACL write that meets a stale entity tag is read and written again this many times.
constexpr int kAclAttempts = 5;

// The URL scheme of `image` ("https" of "https://h/i"), or "" for an alias.
std::string SchemeOf(const std::string& image) {
  if (image.empty() || !std::isalpha(static_cast<unsigned char>(image[0]))) return "";
  for (size_t i = 1; i < image.size(); ++i) {
    const char c = image[i];
    if (c == ':') return image.substr(0, i);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
  }
  return "";
}

// Checks an image address the way a URL parser would: no control characters, and a URL with
// a scheme must be a well-formed URL.
Result<void> ParseImage(const std::string& image, const std::string& scheme) {
  // Read as unsigned, UTF-8 bytes from 0x80 up pass; as negative chars they would compare below
  // 0x20 and be refused.
  for (unsigned char c : image) {
    if (c < 0x20 || c == 0x7f)
      return Failf("Cannot parse image URL: invalid control character in URL");
  }
  // An alias has had its control characters checked by now, and no URL form applies to it.
  if (scheme.empty()) return {};
  if (auto url = http::ParseUrl(image); !url) {
    return Failf("Cannot parse image URL: {}", url.error());
  }
  return {};
}

// The pointer leads into service.Replicas, so it is valid only while that service lives unchanged.
// With duplicate container ids the first entry wins.
const openapi::ListServiceResponseReplica* ReplicaOf(const Client::Service& service,
                                                     const std::string& containerId) {
  for (const auto& replica : service.Replicas) {
    if (replica.ContainerId == containerId) return &replica;
  }
  return nullptr;
}

// Binding to "instance" puts the listening end inside the instance; the connection to the target
// is then made from the host side.
ConfigMap ProxyDevice(const std::string& listen, const std::string& connect) {
  return ConfigMap{
      {"type", "proxy"}, {"bind", "instance"}, {"listen", listen}, {"connect", connect}};
}

}  // namespace

// Only the text settings come from the environment; the attempts, the pause and the operation wait
// keep the defaults of the struct.
Settings LoadSettings() {
  Settings settings;
  settings.SocketPath = metadata::GetEnvOrDefault("INCUS_SOCKET", kDefaultSocket);
  settings.SourceServer =
      metadata::GetEnvOrDefault("INCUS_INSTANCE_SOURCE_SERVER", kDefaultSourceServer);
  settings.SourceProtocol =
      metadata::GetEnvOrDefault("INCUS_INSTANCE_SOURCE_PROTOCOL", "simplestreams");
  settings.DownloadDir = metadata::GetEnvOrDefault("INCUS_DOWNLOAD_DIR", kDefaultDownloadDir);
  return settings;
}

// OperationWait takes effect here, in the connection; the Client's methods don't look at it.
Result<std::unique_ptr<Client>> NewClient(const Settings& settings) {
  auto connection = RestConnection::Connect(settings.SocketPath, settings.OperationWait);
  if (!connection) return Fail(connection.error());
  return std::make_unique<Client>(std::shared_ptr<IncusCLIInterface>(std::move(*connection)),
                                  settings);
}

ConfigMap InstanceConfig(const Client::Service& service, const std::string& containerId) {
  // The replica being created; a service record without it leaves its two keys empty.
  const auto* replica = ReplicaOf(service, containerId);
  ConfigMap config{
      {"security.privileged", "true"},
      {"security.nesting", "true"},
      {"security.syscalls.intercept.mknod", "true"},
      {"security.syscalls.intercept.setxattr", "true"},
      {"user.kestovan.managed", "true"},
      {"user.kestovan.service-uuid", service.ServiceUuid},
      {"user.kestovan.resource-id", service.ServiceId},
      {"user.kestovan.environment-uuid", service.EnvironmentUuid},
      {"user.kestovan.main-container-id", containerId},
      {"user.kestovan.instance-pool-uuid", replica ? replica->InstancePoolUuid : ""},
      {"user.kestovan.instance-uuid", replica ? replica->InstanceUuid : ""},
  };
  // Without a positive limit the key is left out altogether. The cast cuts the fraction off: 2.7
  // becomes "2", and 512.9 MiB below becomes "512MiB".
  if (service.CpuLimit > 0) {
    config["limits.cpu"] = fmt::format("{}", static_cast<int64_t>(service.CpuLimit));
  }
  if (service.MemoryLimitMiB > 0) {
    config["limits.memory"] = fmt::format("{}MiB", static_cast<int64_t>(service.MemoryLimitMiB));
  }
  return config;
}

// Works on its own copy of the table and touches three names only, so the root disk and other
// devices come back as they were.
DeviceMap EgressDevices(DeviceMap devices, const std::vector<Client::Link>& links,
                        const std::string& envoyIP) {
  std::map<std::string, std::string> ports;  // protocol -> "8080,5432"
  for (const Client::Link& link : links) {
    if (link.ToServiceProtocol != "tcp" && link.ToServiceProtocol != "udp") continue;
    // Indexing creates the entry at a protocol's first link, so a protocol found in the map has at
    // least one port.
    std::string& list = ports[link.ToServiceProtocol];
    if (!list.empty()) list += ",";
    list += fmt::format("{}", link.LocalExposedPort);
  }
  // Set even when there are no links, because the log port doesn't depend on them.
  devices["vector"] = ProxyDevice("tcp:127.0.0.2:6000", "tcp:127.0.0.1:6000");
  for (const std::string protocol : {"tcp", "udp"}) {
    const std::string device = "envoy-" + protocol;
    auto it = ports.find(protocol);
    if (it == ports.end()) {
      // Drops the device of an earlier binding whose links of this protocol are gone.
      devices.erase(device);
    } else {
      // Both sides carry the same list, so ports pair up by position: "8080,5432" sends 8080 to
      // 8080 and 5432 to 5432 on the sidecar.
      devices[device] = ProxyDevice(fmt::format("{}:0.0.0.0:{}", protocol, it->second),
                                    fmt::format("{}:{}:{}", protocol, envoyIP, it->second));
    }
  }
  return devices;
}

// Removing the pair's rules before adding the new ones makes a repeated call give the same list,
// and an empty port list just removes them.
std::vector<NetworkACLRule> IngressRules(std::vector<NetworkACLRule> ingress,
                                         const std::vector<openapi::ServicePortSchema>& ports,
                                         const std::string& source, const std::string& dest) {
  // Both ends must match: a rule from another source to the same destination stays.
  std::erase_if(ingress, [&](const NetworkACLRule& rule) {
    return rule.Source == source && rule.Destination == dest;
  });
  for (const auto& port : ports) {
    ingress.push_back(NetworkACLRule{.Action = "allow",
                                     .Source = source,
                                     .Destination = dest,
                                     .Protocol = port.Protocol,
                                     .DestinationPort = fmt::format("{}", port.ServicePort),
                                     .State = "enabled"});
  }
  return ingress;
}

Result<std::string> Client::importImage(const std::string& address) {
  // mkstemp overwrites the six X in place, so from here on the path holds the real file name.
  std::string path = settings_.DownloadDir + "/microvm-image-XXXXXX";
  UniqueFd created(::mkstemp(path.data()));
  if (!created.valid()) return Fail(OsError("mkstemp", path, errno));
  // Set up only once the file exists, and after the path it refers to, so it runs while that
  // string is still alive.
  OnExit remove_download([&path] { ::unlink(path.c_str()); });
  // The download writes by name, so this descriptor isn't needed; the empty file keeps the name
  // taken.
  if (int error_number = created.Close(); error_number != 0) {
    return Fail(OsError("close", path, error_number));
  }
  if (auto downloaded = http::DownloadFile(address, path); !downloaded) {
    return Fail(downloaded.error());
  }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Fail(OsError("open", path, errno));

  // The daemon refuses a second import of the same image (a second replica, a re-creation):
  // an image it holds already is used as it is.
  auto fingerprint = digest::Sha256OfFile(file.get(), path);
  if (!fingerprint) return Fail(fingerprint.error());
  // Any failed lookup, not just "not found", leads on to the upload.
  if (incusClient_->GetImage(*fingerprint)) return *fingerprint;

  auto imported = incusClient_->CreateImage(
      ImageUpload{.Fd = file.get(), .FileName = path.substr(path.rfind('/') + 1)});
  if (!imported) return Fail(imported.error());
  // After an upload the fingerprint is the one the daemon reports for its finished operation, not
  // the hash computed above.
  auto it = imported->Metadata.find("fingerprint");
  if (it == imported->Metadata.end()) return Failf("Bad fingerprint");
  return it->second;
}

Result<void> Client::CreateMicroVM(const Service& service, const std::string& containerId) {
  // Asked before the image is looked at, so an existing instance succeeds whatever its image text
  // says.
  if (incusClient_->GetInstance(containerId)) return {};
  const std::string& image = service.ServiceConfiguration.Microvm.Image;
  const std::string scheme = SchemeOf(image);
  if (auto parsed = ParseImage(image, scheme); !parsed) return parsed;

  InstanceSource source;
  if (!scheme.empty()) {
    if (scheme != "http" && scheme != "https") {
      return Failf("unsupported image URL scheme {}: only http and https are downloaded",
                   text::Quote(scheme));
    }
    auto fingerprint = importImage(image);
    if (!fingerprint) return Fail(fingerprint.error());
    // The image is now in the daemon's own store, so no server or protocol goes with the
    // fingerprint.
    source.Fingerprint = *fingerprint;
  } else {
    source.Alias = image;
    source.Server = settings_.SourceServer;
    source.Protocol = settings_.SourceProtocol;
  }
  return incusClient_->CreateInstance(InstancesPost{
      .Name = containerId, .Config = InstanceConfig(service, containerId), .Source = source});
}

// False also when the daemon could not be asked.
bool Client::MicroVMExists(const std::string& containerId) {
  return incusClient_->GetInstance(containerId).has_value();
}

bool Client::IsMicroVMRunning(const std::string& containerId) {
  auto state = incusClient_->GetInstanceState(containerId);
  return state && state->Status == "Running";
}

// The service and both flags have no influence; an instance that doesn't exist counts as needing a
// restart.
Result<bool> Client::NeedsMicroVMRestart(const Service&, const std::string& containerId, bool,
                                         bool) {
  return !IsMicroVMRunning(containerId);
}

// Has three outcomes: an error, an empty optional when there is nothing to do, or the instance to
// act on. The status compared comes from the separate state call.
Result<std::optional<Instance>> Client::instanceUnlessIn(const std::string& containerId,
                                                         const std::string& status) {
  auto instance = incusClient_->GetInstance(containerId);
  if (!instance) return Fail(instance.error());
  auto state = incusClient_->GetInstanceState(containerId);
  if (!state) return Fail(state.error());
  if (state->Status == status) return std::nullopt;
  return std::move(instance->first);
}

Result<void> Client::StartMicroVM(const std::string& containerId) {
  auto instance = instanceUnlessIn(containerId, "Running");
  if (!instance) return Fail(instance.error());
  if (!*instance) return {};
  // A frozen instance still has its processes in memory and must be thawed, not booted.
  constexpr int kFrozen = 110;
  return incusClient_->UpdateInstanceState(
      containerId,
      InstanceStatePut{.Action = (*instance)->StatusCode == kFrozen ? "unfreeze" : "start",
                       .Timeout = 0,
                       .Force = true,
                       .Stateful = (*instance)->Stateful},
      "");
}

// A frozen instance isn't "Stopped" either, so it gets the stop as well. Force doesn't wait for a
// shutdown inside the guest.
Result<void> Client::StopMicroVM(const std::string& containerId) {
  auto instance = instanceUnlessIn(containerId, "Stopped");
  if (!instance) return Fail(instance.error());
  if (!*instance) return {};
  return incusClient_->UpdateInstanceState(
      containerId,
      InstanceStatePut{.Action = "stop", .Timeout = 0, .Force = true, .Stateful = false}, "");
}

Result<std::string> Client::GetMicroVMIPV4Address(const std::string& containerId) {
  // Outside the retry, so an instance that doesn't exist fails at once instead of after every
  // pause (nine of 5 seconds by default).
  if (auto instance = incusClient_->GetInstance(containerId); !instance) {
    return Fail(instance.error());
  }
  std::string found;
  auto looked_up =
      retry::OnError(settings_.AddressAttempts, settings_.AddressPause, [&]() -> Result<void> {
        auto state = incusClient_->GetInstanceState(containerId);
        if (!state) return Fail(state.error());
        // A stopped instance has no network part in its state.
        if (!state->Network) return Failf("InstanceState Not found...");
        if (auto nic = state->Network->find("eth0"); nic != state->Network->end()) {
          for (const InstanceAddress& address : nic->second.Addresses) {
            // Skips link-local and loopback addresses, which other machines can't reach.
            if (address.Family == "inet" && address.Scope != "link" && address.Scope != "local") {
              found = address.Address;
              return {};
            }
          }
        }
        return Failf("IPV4 Address Not Found");
      });
  if (!looked_up) return Fail(looked_up.error());
  return found;
}

// A change by someone else between the read and the write makes the tag stale; that error goes to
// the caller, with no second try here.
Result<void> Client::BindEgressPorts(const std::string& containerId, const std::vector<Link>& links,
                                     const std::string& envoyIP) {
  auto instance = incusClient_->GetInstance(containerId);
  if (!instance) return Fail(instance.error());
  auto& [current, etag] = *instance;
  // Starts from all that was fetched, so fields other than the devices are sent back unchanged.
  InstancePut update = current;
  update.Devices = EgressDevices(std::move(update.Devices), links, envoyIP);
  return incusClient_->UpdateInstance(containerId, update, etag);
}

Result<void> Client::UpdateNetworkAcl(const std::vector<openapi::ServicePortSchema>& ports,
                                      const std::string& source, const std::string& dest) {
  constexpr int kPreconditionFailed = 412;
  Result<void> written;
  for (int attempt = 0; attempt < kAclAttempts; ++attempt) {
    // Read again on each attempt: the rules must be built on the other writer's result, and the
    // old tag would be refused again.
    auto acl = incusClient_->GetNetworkACL(kNetworkAcl);
    if (!acl) return Fail(acl.error());
    auto& [current, etag] = *acl;
    NetworkACLPut update = current;
    update.Ingress = IngressRules(std::move(update.Ingress), ports, source, dest);
    written = incusClient_->UpdateNetworkACL(kNetworkAcl, update, etag);
    // Only a stale tag loops. Success and other errors return at once, and a fifth stale tag
    // returns that last error.
    if (written || written.error().HttpStatus() != kPreconditionFailed) return written;
  }
  return written;
}

Result<std::vector<Instance>> Client::GetIncusInstances() { return incusClient_->GetInstances(); }

Result<InstanceState> Client::GetIncusInstanceState(const std::string& name) {
  return incusClient_->GetInstanceState(name);
}

Result<void> Client::CreateInstanceSnapshot(
    const std::string& containerId, const std::string& snapName,
    std::optional<std::chrono::system_clock::time_point> expiresAt) {
  // Incus refuses a second snapshot of the same name, so the old one goes first; if that fails,
  // nothing is created.
  if (InstanceSnapshotExists(containerId, snapName)) {
    if (auto deleted = incusClient_->DeleteInstanceSnapshot(containerId, snapName); !deleted) {
      return deleted;
    }
  }
  return incusClient_->CreateInstanceSnapshot(
      containerId, InstanceSnapshot{.Name = snapName, .Stateful = false, .ExpiresAt = expiresAt});
}

Result<void> Client::DeleteInstanceSnapshot(const std::string& containerId,
                                            const std::string& snapName) {
  if (!InstanceSnapshotExists(containerId, snapName)) return {};
  return incusClient_->DeleteInstanceSnapshot(containerId, snapName);
}

bool Client::InstanceSnapshotExists(const std::string& containerId, const std::string& snapName) {
  return incusClient_->GetInstanceSnapshot(containerId, snapName).has_value();
}

}  // namespace kestovan::incus
