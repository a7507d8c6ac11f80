// internal/workers/hostservices/host_clients.hpp
//
// The shared host-service interfaces on the real host: the SPIRE agent (spire::Client), the
// WireGuard overlay (wireguard::Client), the log shipper (vector::Client) and the process-wide
// statistics exporter (stats). The first three hold their client by reference; the client must
// outlive it (NewWorker makes them for the life of the process). Thread-safety is the clients'.
#pragma once

#include <memory>
#include <string>

#include "internal/monitoring/vector/vector.hpp"
#include "internal/spire/spire.hpp"
#include "internal/stats/clients.hpp"
#include "internal/stats/manager.hpp"
#include "internal/wireguard/wireguard.hpp"
#include "internal/workers/hostservices/host_services.hpp"

namespace kestovan::hostservices {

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

class LogShipper final : public VectorClient {
 public:
  explicit LogShipper(vector::Client& client) : client_(client) {}
  Result<> RunVectorClient(bool firstCall) override { return client_.RunVectorClient(firstCall); }

 private:
  vector::Client& client_;
};

// Readies the process-wide exporter with the engine and, on an instance, the micro virtual
// machine client (null elsewhere).
class ProcessStatsExporter final : public StatsExporter {
 public:
  ProcessStatsExporter(std::shared_ptr<stats::StatsDockerClient> docker,
                       std::shared_ptr<stats::StatsIncusClient> microvms)
      : docker_(std::move(docker)), microvms_(std::move(microvms)) {}
  void SetReady() override { stats::SetReady(docker_, microvms_); }

 private:
  const std::shared_ptr<stats::StatsDockerClient> docker_;
  const std::shared_ptr<stats::StatsIncusClient> microvms_;
};

}  // namespace kestovan::hostservices
