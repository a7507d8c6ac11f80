// internal/workers/instanceworker/host_clients.hpp
//
// The instance role's host-identity clients on the real host: the SPIRE agent (spire::Client),
// the WireGuard overlay (wireguard::Client) and the SSH relay files (sshrule::SSHRule), each
// behind this module's interface. They hold their client by reference; it must outlive them
// (NewWorker makes both for the life of the process). Thread-safety is the clients'.
#pragma once

#include <string>
#include <vector>

#include "internal/spire/spire.hpp"
#include "internal/sshrule/sshrule.hpp"
#include "internal/wireguard/wireguard.hpp"
#include "internal/workers/instanceworker/clients.hpp"

namespace kestovan::instanceworker {

class SpireAgent final : public SpireClient {
 public:
  explicit SpireAgent(spire::Client& client) : client_(client) {}
  Result<> ResetAgentIfNeeded(const openapi::GetTopologyResponse& topology) override {
    return client_.ResetAgentIfNeeded(topology);
  }
  Result<> RunAgent(bool reset) override { return client_.RunAgent(reset); }

 private:
  spire::Client& client_;
};

class Overlay final : public WireguardClient {
 public:
  explicit Overlay(wireguard::Client& client) : client_(client) {}
  std::string GetPublicKey() override { return client_.GetPublicKey(); }
  Result<> Run(const std::string& role, const openapi::GetTopologyResponse& topology) override {
    return client_.Run(role, topology);
  }

 private:
  wireguard::Client& client_;
};

class SshRelayFiles final : public SSHRuleClient {
 public:
  explicit SshRelayFiles(sshrule::SSHRule& files) : files_(files) {}
  Result<> UpdateInstanceAuthorizedKeys(const std::vector<SshParams>& params) override {
    return files_.UpdateInstanceAuthorizedKeys(params);
  }
  Result<> UpdateMapping(const std::vector<SshParams>& params) override {
    return files_.UpdateMapping(params);
  }

 private:
  sshrule::SSHRule& files_;
};

}  // namespace kestovan::instanceworker
