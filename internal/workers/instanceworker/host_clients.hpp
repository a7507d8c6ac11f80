// internal/workers/instanceworker/host_clients.hpp
//
// The instance role's SSH relay files on the real host (sshrule::SSHRule) behind this module's
// interface (the SPIRE agent and the overlay are the shared ones of
// internal/workers/hostservices/host_clients.hpp). It holds the files by reference; they must
// outlive it (NewWorker makes them for the life of the process). Thread-safety is the files'.
#pragma once

#include <string>
#include <vector>

#include "internal/sshrule/sshrule.hpp"
#include "internal/workers/instanceworker/clients.hpp"

namespace kestovan::instanceworker {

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
