// internal/sshrule/sshrule.hpp
//
// The two host files through which SSH access to containers works on instance and load-balancer
// hosts, rewritten whole from the list of active accesses on every delivery:
//   - "<ssh dir>/dev_authorized_keys" (0600), read by the host's sshd: every line forces the
//     SSH relay program as the command of a login, with port and X11 forwarding off and a
//     "from" restriction;
//   - "<ssh dir>/mapping.json" (0644), read by the relay: which container and command belong
//     to an access.
// The SSH directory (0755) is $KESTOVAN_DATA_DIR when that variable is set (even empty), else
// $HOME, followed by "/ssh"; the relay program is $SSH_RELAY_BIN_FILE when set (even empty),
// else "/usr/local/bin/kestovan-ssh". Both are read once, at the first use of a default
// SSHRule.
//
// sshd runs a forced command through the user's shell, so every value that goes into a key
// line is checked first: a container id must match [A-Za-z0-9_.-]+, a load balancer's source
// address must be an IP address or network, and no value may hold a backslash, a double quote,
// CR, LF or NUL. An access that fails a check is left out of the keys file with a log line
// "[SSH] Ignoring access ...", so no access can alter another line, the forced command or the
// "from" restriction. Each file is replaced by a rename, so sshd and the relay never read half
// a file.
//
// Thread-safe as far as one caller at a time rewrites the files (the SSH handlers hold their
// job key).
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::sshrule {

// One active access.
struct Params {
  std::string PublicIp;           // where the user connects from (load balancers: "from")
  std::string ServiceUuid;        // set by load balancers only
  std::string ServiceType;        // set by instances only
  std::string SshUuid;            // the access's uuid
  std::string InstancePrivateIp;  // the instance that runs the container
  std::string PublicKey;          // the user's key in authorized-keys form
  std::string ContainerId;        // the container the access leads to
  std::string Command;            // what the relay runs in the container
};

// Where the files lie and which program the lines force.
struct Settings {
  std::string SshDir;  // ".../ssh"
  std::string RelayProgram;

  std::string KeysFile() const { return SshDir + "/dev_authorized_keys"; }
  std::string MappingFile() const { return SshDir + "/mapping.json"; }
};

// The settings from the environment as the header describes them.
Settings LoadSettings();

class SSHRule {
 public:
  // The process's settings (LoadSettings() at the first use, then kept).
  SSHRule();
  explicit SSHRule(Settings settings) : settings_(std::move(settings)) {}

  // Load balancer: one line per access with a public address, key and access uuid, in list
  // order: command="<relay>",no-port-forwarding,no-X11-forwarding,from="<ip>" <key>.
  // Errors: "failed to create ssh directory: ...", "failed to write authorized_keys file: ...".
  Result<> UpdateLbAuthorizedKeys(const std::vector<Params>& params) const;

  // Instance: one line per distinct (trimmed) key, in the order keys first appear, forcing
  // "<relay> --allow c1,c2" with the container ids of that key's accesses (repeats stay), from
  // the overlay range "172.24.0.0/16".
  // Errors: "failed to create .ssh directory: ...", "failed to write authorized_keys file: ...".
  Result<> UpdateInstanceAuthorizedKeys(const std::vector<Params>& params) const;

  // Both roles: the compact JSON list of {"sshUuid" (the access uuid up to its first "-"),
  // "privateIp", "containerId", "command", "serviceType" (left out when empty)} for every
  // access with those four values, without a final line feed.
  // Errors: "failed to create mapping directory: ...", "failed to marshal mappings: ...",
  // "failed to write mapping file: ...".
  Result<> UpdateMapping(const std::vector<Params>& params) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

}  // namespace kestovan::sshrule
