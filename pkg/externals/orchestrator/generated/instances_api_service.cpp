/*
 * Maps the instance status, backup, restore and shared volume operations to single requests
 * through the APIClient. Each method makes one Call and returns its Result directly, so a failure
 * reaches the caller without a retry at this level. Start and done reports are separate requests,
 * and nothing is remembered between them here; keeping them in order is up to the caller.
 */
#include "pkg/externals/orchestrator/generated/instances_api_service.hpp"

#include "pkg/externals/orchestrator/generated/api_call.hpp"

namespace kestovan::openapi {

Result<> InstancesApiService::UpdateInstanceInitStatus(const Context& ctx,
                                                       const UpdateInstanceStatusRequest& body,
                                                       CallInfo* info) {
  // The one operation in this class that uses void: callers learn success or failure, while the
  // others also return a decoded record.
  return client_->Call<void>(ctx, "PUT", "/instances", body, info);
}

Result<StartInstanceBackupResponse> InstancesApiService::StartInstanceBackup(
    const Context& ctx, const StartInstanceBackupRequest& body, CallInfo* info) {
  return client_->Call<StartInstanceBackupResponse>(ctx, "PUT", "/instances/backup/start", body,
                                                    info);
}

Result<UpdateJobResponse> InstancesApiService::DoneInstanceBackup(
    const Context& ctx, const DoneInstanceBackupRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "PUT", "/instances/backup/done", body, info);
}

Result<ListInstanceForceBackupResponse> InstancesApiService::ListInstanceForceBackup(
    const Context& ctx, CallInfo* info) {
  return client_->Call<ListInstanceForceBackupResponse>(ctx, "GET", "/instances/force-backup",
                                                        NoBody{}, info);
}

Result<UpdateJobResponse> InstancesApiService::StartInstanceForceBackup(const Context& ctx,
                                                                        CallInfo* info) {
  // The arguments name no instance and no body is sent, unlike StartInstanceBackup, which takes a
  // request record.
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/instances/force-backup/start", NoBody{},
                                          info);
}

Result<UpdateJobResponse> InstancesApiService::DoneInstanceForceBackup(
    const Context& ctx, const DoneInstanceForceBackupRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/instances/force-backup/done", body, info);
}

Result<std::vector<InstancePoolPersistentVolumeBackupRestore>>
InstancesApiService::ListInstanceForceRestore(const Context& ctx, CallInfo* info) {
  // This listing goes out as a POST, unlike the GET of ListInstanceForceBackup, and its answer is
  // decoded straight into a vector instead of a response record.
  return client_->Call<std::vector<InstancePoolPersistentVolumeBackupRestore>>(
      ctx, "POST", "/instances/force-restore", NoBody{}, info);
}

// Reuses the request type of DoneInstanceForceBackup, so a change to that record alters both
// reports; the path alone separates restore from backup.
Result<UpdateJobResponse> InstancesApiService::DoneInstanceForceRestore(
    const Context& ctx, const DoneInstanceForceBackupRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/instances/force-restore/done", body, info);
}

Result<ListPersistentSharedVolumesResponse> InstancesApiService::ListPersistentSharedVolumes(
    const Context& ctx, CallInfo* info) {
  return client_->Call<ListPersistentSharedVolumesResponse>(
      ctx, "GET", "/instances/persistent-shared-volumes", NoBody{}, info);
}

}  // namespace kestovan::openapi
