// pkg/externals/orchestrator/generated/instances_api_service.hpp
//
// InstancesApiService: the operations for instance initialisation reports and the backups and
// restores of the instance pool's persistent shared volumes. Each sends one request through its
// APIClient (see api_client.hpp for the request and answer rules) and returns the decoded answer,
// or Result<> when the answer is ignored.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/call_info.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::openapi {

class APIClient;

class InstancesApiService {
 public:
  explicit InstancesApiService(APIClient* client) : client_(client) {}

  // PUT /instances
  Result<> UpdateInstanceInitStatus(const Context& ctx, const UpdateInstanceStatusRequest& body,
                                    CallInfo* info = nullptr);
  // PUT /instances/backup/start
  Result<StartInstanceBackupResponse> StartInstanceBackup(const Context& ctx,
                                                          const StartInstanceBackupRequest& body,
                                                          CallInfo* info = nullptr);
  // PUT /instances/backup/done
  Result<UpdateJobResponse> DoneInstanceBackup(const Context& ctx,
                                               const DoneInstanceBackupRequest& body,
                                               CallInfo* info = nullptr);
  // GET /instances/force-backup
  Result<ListInstanceForceBackupResponse> ListInstanceForceBackup(const Context& ctx,
                                                                  CallInfo* info = nullptr);
  // POST /instances/force-backup/start
  Result<UpdateJobResponse> StartInstanceForceBackup(const Context& ctx, CallInfo* info = nullptr);
  // POST /instances/force-backup/done
  Result<UpdateJobResponse> DoneInstanceForceBackup(const Context& ctx,
                                                    const DoneInstanceForceBackupRequest& body,
                                                    CallInfo* info = nullptr);
  // POST /instances/force-restore
  Result<std::vector<InstancePoolPersistentVolumeBackupRestore>> ListInstanceForceRestore(
      const Context& ctx, CallInfo* info = nullptr);
  // POST /instances/force-restore/done
  Result<UpdateJobResponse> DoneInstanceForceRestore(const Context& ctx,
                                                     const DoneInstanceForceBackupRequest& body,
                                                     CallInfo* info = nullptr);
  // GET /instances/persistent-shared-volumes
  Result<ListPersistentSharedVolumesResponse> ListPersistentSharedVolumes(const Context& ctx,
                                                                          CallInfo* info = nullptr);

 private:
  APIClient* client_;
};

}  // namespace kestovan::openapi
