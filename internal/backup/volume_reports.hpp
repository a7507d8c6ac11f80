// internal/backup/volume_reports.hpp
//
// VolumeReports: the orchestrator operations that only volume runs use, beside the shared
// ones of OrchestratorClient (secrets, service backup start and done, forced backup start and
// done, forced restore done): the forced-run lists of service volumes, the reports of
// instance-pool volumes and the pool's persistent shared volumes. The running worker uses
// FacadeVolumeReports, which passes each call to the stateless orchestrator facade; the list
// calls and the instance-pool force calls carry no header of the run. Calls may come from any
// task at once; implementations must allow that.
#pragma once

#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/orchestrator/client.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

class VolumeReports {
 public:
  using Headers = orchestrator::Headers;

  virtual ~VolumeReports() = default;

  virtual Result<openapi::ListInstanceForceBackupResponse> ListForceBackup(
      const Context& ctx, const openapi::ListForceBackupRequest& request) = 0;
  virtual Result<std::vector<openapi::ServiceRestoreForce>> ListForceRestore(
      const Context& ctx, const openapi::ListForceBackupRequest& request) = 0;

  virtual Result<openapi::StartInstanceBackupResponse> StartInstanceBackup(
      const Context& ctx, const openapi::StartInstanceBackupRequest& request,
      const Headers& headers) = 0;
  virtual Result<> DoneInstanceBackup(const Context& ctx,
                                      const openapi::DoneInstanceBackupRequest& request,
                                      const Headers& headers) = 0;
  virtual Result<openapi::ListInstanceForceBackupResponse> ListInstanceForceBackup(
      const Context& ctx) = 0;
  virtual Result<> StartInstanceForceBackup(const Context& ctx) = 0;
  virtual Result<> DoneInstanceForceBackup(
      const Context& ctx, const openapi::DoneInstanceForceBackupRequest& request) = 0;
  virtual Result<std::vector<openapi::InstancePoolPersistentVolumeBackupRestore>>
  ListInstanceForceRestore(const Context& ctx) = 0;
  // A forced restore of a pool volume is closed with the forced backup's done record.
  virtual Result<> DoneInstanceForceRestore(
      const Context& ctx, const openapi::DoneInstanceForceBackupRequest& request) = 0;
  virtual Result<openapi::ListPersistentSharedVolumesResponse> ListPersistentSharedVolumes(
      const Context& ctx) = 0;
};

class FacadeVolumeReports final : public VolumeReports {
 public:
  Result<openapi::ListInstanceForceBackupResponse> ListForceBackup(
      const Context& ctx, const openapi::ListForceBackupRequest& request) override {
    return facade_.ListForceBackup(ctx, request);
  }
  Result<std::vector<openapi::ServiceRestoreForce>> ListForceRestore(
      const Context& ctx, const openapi::ListForceBackupRequest& request) override {
    return facade_.ListForceRestore(ctx, request);
  }
  Result<openapi::StartInstanceBackupResponse> StartInstanceBackup(
      const Context& ctx, const openapi::StartInstanceBackupRequest& request,
      const Headers& headers) override {
    return facade_.StartInstanceBackup(ctx, request, headers);
  }
  Result<> DoneInstanceBackup(const Context& ctx, const openapi::DoneInstanceBackupRequest& request,
                              const Headers& headers) override {
    return facade_.DoneInstanceBackup(ctx, request, headers);
  }
  Result<openapi::ListInstanceForceBackupResponse> ListInstanceForceBackup(
      const Context& ctx) override {
    return facade_.ListInstanceForceBackup(ctx);
  }
  Result<> StartInstanceForceBackup(const Context& ctx) override {
    return facade_.StartInstanceForceBackup(ctx);
  }
  Result<> DoneInstanceForceBackup(
      const Context& ctx, const openapi::DoneInstanceForceBackupRequest& request) override {
    return facade_.DoneInstanceForceBackup(ctx, request);
  }
  Result<std::vector<openapi::InstancePoolPersistentVolumeBackupRestore>> ListInstanceForceRestore(
      const Context& ctx) override {
    return facade_.ListInstanceForceRestore(ctx);
  }
  Result<> DoneInstanceForceRestore(
      const Context& ctx, const openapi::DoneInstanceForceBackupRequest& request) override {
    return facade_.DoneInstanceForceRestore(ctx, request);
  }
  Result<openapi::ListPersistentSharedVolumesResponse> ListPersistentSharedVolumes(
      const Context& ctx) override {
    return facade_.ListPersistentSharedVolumes(ctx);
  }

 private:
  orchestrator::Client facade_;
};

}  // namespace kestovan::backup
