// internal/workers/hostservices/host_services.hpp
//
// The operations the instance and load-balancer roles use of the host services they share:
// the WireGuard overlay, the SPIRE agent, the log shipper and the statistics exporter, and the
// statuses in which their initialisation jobs run. Both roles hold these
// interfaces; the real clients stand behind them through host_clients.hpp, tests put
// recording clients in their place. Every implementation is shared by all of a role's tasks
// and must allow concurrent calls.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"
#include "pkg/externals/orchestrator/generated/records_service.hpp"

namespace kestovan::hostservices {

class WireguardClient {
 public:
  virtual ~WireguardClient() = default;
  // The host's own public key, as reported to the orchestrator.
  virtual std::string GetPublicKey() = 0;
  // Brings the overlay files of `role` ("instance", "lb") in line with `topology`.
  virtual Result<> Run(const std::string& role, const openapi::GetTopologyResponse& topology) = 0;
};

class SpireClient {
 public:
  virtual ~SpireClient() = default;
  virtual Result<> ResetAgentIfNeeded(const openapi::GetTopologyResponse& topology) = 0;
  virtual Result<> RunAgent(bool reset) = 0;
};

class VectorClient {
 public:
  virtual ~VectorClient() = default;
  virtual Result<> RunVectorClient(bool firstCall) = 0;
};

// The statistics exporter, readied once the host's initialisation succeeded (nothing happens
// when the process runs without --stats).
class StatsExporter {
 public:
  virtual ~StatsExporter() = default;
  virtual void SetReady() = 0;
};

// Whether an initialisation job of the host (instance or load balancer) in `status` is acted
// on: "PENDING", "IN_PROGRESS" and "DONE" are; other statuses change nothing.
inline bool IsInitStatus(std::string_view status) {
  return status == openapi::kStatusPending || status == openapi::kStatusInProgress ||
         status == openapi::kStatusDone;
}

}  // namespace kestovan::hostservices
