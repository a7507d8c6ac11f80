// internal/incus/rest_connection.hpp
//
// IncusCLIInterface over the Incus daemon's REST API on its unix socket (/1.0/...). Connect
// checks that the daemon answers. Instance and snapshot names must be plain names (letters,
// digits, "-", "_" and "." but not "." or ".." alone) and are refused before any request
// otherwise, so that no name can change the path a request goes to. Background operations are
// waited for through /1.0/operations/<id>/wait, for at most `operationWait`. Each request is
// bounded by the process-wide request time limit, an image upload by `operationWait`. An answer
// that is not the API's JSON, or has a field of another type, is the call's error.
// Stateless besides its settings; thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/incus/incus_cli.hpp"

namespace kestovan::incus {

class RestConnection final : public IncusCLIInterface {
 public:
  // Fails when nothing answers GET /1.0 on `socketPath` with success.
  static Result<std::unique_ptr<RestConnection>> Connect(const std::string& socketPath,
                                                         std::chrono::seconds operationWait);

  Result<OperationResult> CreateImage(const ImageUpload& upload) override;
  Result<void> GetImage(const std::string& fingerprint) override;
  Result<void> CreateInstance(const InstancesPost& instance) override;
  Result<void> CreateInstanceSnapshot(const std::string& instanceName,
                                      const InstanceSnapshot& snapshot) override;
  Result<void> DeleteInstanceSnapshot(const std::string& instanceName,
                                      const std::string& snapshotName) override;
  Result<std::pair<Instance, std::string>> GetInstance(const std::string& name) override;
  Result<InstanceSnapshot> GetInstanceSnapshot(const std::string& instanceName,
                                               const std::string& snapshotName) override;
  Result<InstanceState> GetInstanceState(const std::string& name) override;
  Result<std::vector<Instance>> GetInstances() override;
  Result<std::pair<NetworkACL, std::string>> GetNetworkACL(const std::string& name) override;
  Result<void> UpdateInstance(const std::string& name, const InstancePut& instance,
                              const std::string& etag) override;
  Result<void> UpdateInstanceState(const std::string& name, const InstanceStatePut& state,
                                   const std::string& etag) override;
  Result<void> UpdateNetworkACL(const std::string& name, const NetworkACLPut& acl,
                                const std::string& etag) override;

 private:
  RestConnection(std::string socketPath, std::chrono::seconds operationWait)
      : socketPath_(std::move(socketPath)), operationWait_(operationWait) {}

  const std::string socketPath_;
  const std::chrono::seconds operationWait_;
};

// Whether `name` may stand as one element of a request path (see above).
bool ValidObjectName(std::string_view name);

}  // namespace kestovan::incus
