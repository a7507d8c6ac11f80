// internal/workers/instanceworker/microvm_clients.hpp
//
// The instance role's micro virtual machine manager (incus::Client) behind the interfaces of
// its consumers: the service handler's replica runs and the statistics exporter's micro
// virtual machine half. ConnectMicrovmManager is start-up's step: no manager when
// IGNORE_INCUS holds any value, else a connection to the Incus daemon, whose failure ends the
// process with status 1 after "Failed to create Incus client: %s". Thread-safe (the client is).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/incus/client.hpp"
#include "internal/stats/clients.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

namespace kestovan::instanceworker {

class MicrovmManager final : public servicehandler::IncusClient, public stats::StatsIncusClient {
 public:
  explicit MicrovmManager(std::shared_ptr<incus::Client> client) : client_(std::move(client)) {}

  Result<> BindEgressPorts(const std::string& containerId,
                           const std::vector<openapi::ListServicesResponseServiceLink>& links,
                           const std::string& envoyAddress) override {
    return client_->BindEgressPorts(containerId, links, envoyAddress);
  }
  Result<> CreateMicroVM(const servicehandler::Service& service,
                         const std::string& containerId) override {
    return client_->CreateMicroVM(service, containerId);
  }
  Result<std::string> GetMicroVMIPV4Address(const std::string& containerId) override {
    return client_->GetMicroVMIPV4Address(containerId);
  }
  Result<bool> NeedsMicroVMRestart(const servicehandler::Service& service,
                                   const std::string& containerId, bool freshStart,
                                   bool isOutdated) override {
    return client_->NeedsMicroVMRestart(service, containerId, freshStart, isOutdated);
  }
  Result<> StartMicroVM(const std::string& containerId) override {
    return client_->StartMicroVM(containerId);
  }
  Result<> StopMicroVM(const std::string& containerId) override {
    return client_->StopMicroVM(containerId);
  }
  Result<> UpdateNetworkAcl(const std::vector<openapi::ServicePortSchema>& ports,
                            const std::string& sourceAddress,
                            const std::string& destinationAddress) override {
    return client_->UpdateNetworkAcl(ports, sourceAddress, destinationAddress);
  }
  bool MicroVMExists(const std::string& containerId) override {
    return client_->MicroVMExists(containerId);
  }

  Result<std::vector<stats::IncusInstance>> GetIncusInstances() override;
  Result<stats::IncusInstanceState> GetIncusInstanceState(const std::string& name) override;

 private:
  std::shared_ptr<incus::Client> client_;
};

// Null when IGNORE_INCUS is set (to anything but the empty text).
std::shared_ptr<MicrovmManager> ConnectMicrovmManager();

}  // namespace kestovan::instanceworker
