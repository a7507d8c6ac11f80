// internal/incus/incus_cli.hpp
//
// The Incus daemon as this module sees it: the records it exchanges (only the fields the
// micro virtual machine manager reads or writes) and IncusCLIInterface, the daemon's
// operations that the manager uses. Every operation that the daemon runs in the background
// (image import, instance creation and update, state changes, snapshot creation and deletion)
// is waited for before the call returns, and its failure is the call's error. A failure answer
// of the daemon is an error of kind kHttpStatus with the daemon's status code and its error
// text as the message ("Instance not found"). Entity tags are given back as the daemon sent
// them, quotes included, and an update with a stale tag fails with 412.
// RestConnection (rest_connection.hpp) speaks it over the daemon's unix socket; an
// implementation must allow concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::incus {

using ConfigMap = std::map<std::string, std::string>;
// Device name -> its keys ("type", "listen", ...).
using DeviceMap = std::map<std::string, ConfigMap>;

// The writable part of an instance, sent back whole on an update.
struct InstancePut {
  std::string Architecture{};
  ConfigMap Config{};
  DeviceMap Devices{};
  bool Ephemeral = false;
  std::vector<std::string> Profiles{};
  bool Stateful = false;
  std::string Description{};
};

struct Instance : InstancePut {
  std::string Name{};
  std::string Status{};  // "Running", "Stopped", "Frozen", ...
  int StatusCode = 0;    // 103 running, 102 stopped, 110 frozen
};

// Where a new instance's root file system comes from: an image of this daemon by its
// fingerprint, or an image alias on a remote image server.
struct InstanceSource {
  std::string Type = "image";
  std::string Fingerprint{};
  std::string Alias{};
  std::string Server{};
  std::string Protocol{};
};

struct InstancesPost {
  std::string Name{};
  std::string Type = "container";
  ConfigMap Config{};
  InstanceSource Source;
};

struct InstanceStatePut {
  std::string Action{};  // "start", "stop", "unfreeze", ...
  int Timeout = 0;
  bool Force = false;
  bool Stateful = false;
};

struct InstanceAddress {
  std::string Family{};  // "inet", "inet6"
  std::string Address{};
  std::string Netmask{};
  std::string Scope{};  // "global", "link", "local"
};

struct InstanceNetwork {
  std::vector<InstanceAddress> Addresses{};
};

struct InstanceState {
  std::string Status{};
  int StatusCode = 0;
  // Absent when the daemon gives none (a stopped instance).
  std::optional<std::map<std::string, InstanceNetwork>> Network{};
  int64_t CPUUsage = 0;     // nanoseconds of CPU time
  int64_t MemoryUsage = 0;  // bytes
  int64_t MemoryTotal = 0;  // bytes; 0 when the daemon does not say
};

struct InstanceSnapshot {
  std::string Name{};
  bool Stateful = false;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt{};
};

struct NetworkACLRule {
  std::string Action{};
  std::string Source{};
  std::string Destination{};
  std::string Protocol{};
  std::string SourcePort{};
  std::string DestinationPort{};
  std::string Description{};
  std::string ICMPType{};
  std::string ICMPCode{};
  std::string State{};
  bool operator==(const NetworkACLRule&) const = default;
};

struct NetworkACLPut {
  std::string Description{};
  std::vector<NetworkACLRule> Egress{};
  std::vector<NetworkACLRule> Ingress{};
  ConfigMap Config{};
};

struct NetworkACL : NetworkACLPut {
  std::string Name{};
};

// A finished background operation: its metadata entries as texts where they are texts.
struct OperationResult {
  std::map<std::string, std::string> Metadata{};  // texts only; other values are left out
};

// An image to import: a unified image tarball, read from an open file.
struct ImageUpload {
  int Fd = -1;             // open for reading; the caller closes it
  std::string FileName{};  // sent as the image's file name
};

class IncusCLIInterface {
 public:
  virtual ~IncusCLIInterface() = default;
  virtual Result<OperationResult> CreateImage(const ImageUpload& upload) = 0;
  // Fails with 404 when the daemon has no image of that fingerprint.
  virtual Result<void> GetImage(const std::string& fingerprint) = 0;
  virtual Result<void> CreateInstance(const InstancesPost& instance) = 0;
  virtual Result<void> CreateInstanceSnapshot(const std::string& instanceName,
                                              const InstanceSnapshot& snapshot) = 0;
  virtual Result<void> DeleteInstanceSnapshot(const std::string& instanceName,
                                              const std::string& snapshotName) = 0;
  // The instance and its entity tag.
  virtual Result<std::pair<Instance, std::string>> GetInstance(const std::string& name) = 0;
  virtual Result<InstanceSnapshot> GetInstanceSnapshot(const std::string& instanceName,
                                                       const std::string& snapshotName) = 0;
  virtual Result<InstanceState> GetInstanceState(const std::string& name) = 0;
  virtual Result<std::vector<Instance>> GetInstances() = 0;
  // The network ACL and its entity tag.
  virtual Result<std::pair<NetworkACL, std::string>> GetNetworkACL(const std::string& name) = 0;
  // `etag` empty: no If-Match.
  virtual Result<void> UpdateInstance(const std::string& name, const InstancePut& instance,
                                      const std::string& etag) = 0;
  virtual Result<void> UpdateInstanceState(const std::string& name, const InstanceStatePut& state,
                                           const std::string& etag) = 0;
  virtual Result<void> UpdateNetworkACL(const std::string& name, const NetworkACLPut& acl,
                                        const std::string& etag) = 0;
};

}  // namespace kestovan::incus
