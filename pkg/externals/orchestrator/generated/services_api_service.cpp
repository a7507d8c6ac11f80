/*
 * Turns each service operation into one client_->Call, with the answer type as template argument
 * and the HTTP method, path, body and info as arguments. The methods keep no state between calls
 * and do not check their input, and whatever Call returns goes back to the caller as it is.
 * Backups, forced backups and restores come in families of list, start and done operations, with
 * parallel routes for micro virtual machines. Several families share one request record, so
 * changing such a record reaches more than one route. The order of start before done rests with
 * the caller.
 */
#include "pkg/externals/orchestrator/generated/services_api_service.hpp"

#include "pkg/externals/orchestrator/generated/api_call.hpp"

namespace kestovan::openapi {

// Has no request record and no path values, so the context and the optional info are the only
// things a caller supplies.
Result<UpdateJobResponse> ServicesApiService::RelocateEmptyReplicas(const Context& ctx,
                                                                    CallInfo* info) {
  // NoBody{} fills the body parameter of Call for operations that have nothing to send.
  return client_->Call<UpdateJobResponse>(ctx, "PUT", "/services/relocate-empty-replicas", NoBody{},
                                          info);
}

// Both ids travel in the path and not in a body, unlike the backup operations, which put
// everything in the request record.
Result<UpdateJobResponse> ServicesApiService::StartContainerCron(const Context& ctx,
                                                                 std::string_view serviceUuid,
                                                                 std::string_view containerId,
                                                                 CallInfo* info) {
  // ExpandPath takes the values without names, so they must stand in the order of the
  // placeholders: serviceUuid first, containerId second. Both are string views, and a swap would
  // still compile.
  return client_->Call<UpdateJobResponse>(
      ctx, "PUT",
      APIClient::ExpandPath("/services/{serviceUuid}/{containerId}/start-container-cron",
                            {serviceUuid, containerId}),
      NoBody{}, info);
}

// Counterpart of StartContainerCron for the same pair of ids; the outcome of the run goes in the
// body, because the path only says which container it belongs to.
Result<UpdateJobResponse> ServicesApiService::DoneContainerCron(
    const Context& ctx, std::string_view serviceUuid, std::string_view containerId,
    const UpdateCronHistoryRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(
      ctx, "PUT",
      APIClient::ExpandPath("/services/{serviceUuid}/{containerId}/done-container-cron",
                            {serviceUuid, containerId}),
      body, info);
}

// The answer type is void, so a caller learns only whether the call succeeded, with no decoded
// record to inspect.
Result<> ServicesApiService::UpdateServiceHealthCheckForInstanceContainer(
    const Context& ctx, const UpdateServiceHealthCheckForInstanceContainerRequest& body,
    CallInfo* info) {
  return client_->Call<void>(ctx, "PUT", "/services/health-check", body, info);
}

// Uses the bare /services path, so only the request record tells which replica is meant. As with
// the health check, the answer is not decoded.
Result<> ServicesApiService::UpdateServiceStatusForInstanceContainer(
    const Context& ctx, const UpdateServiceStatusForInstanceContainerRequest& body,
    CallInfo* info) {
  return client_->Call<void>(ctx, "PUT", "/services", body, info);
}

// Decodes a StartBackupResponse where the forced start gets only an UpdateJobResponse, so the two
// starts are not interchangeable for a caller that needs the answer.
Result<StartBackupResponse> ServicesApiService::StartBackup(const Context& ctx,
                                                            const StartBackupRequest& body,
                                                            CallInfo* info) {
  return client_->Call<StartBackupResponse>(ctx, "PUT", "/services/backup/start", body, info);
}

// Takes its own DoneBackupRequest; the forced variant has a different record, so a backup must be
// closed through the family that started it.
Result<UpdateJobResponse> ServicesApiService::DoneBackup(const Context& ctx,
                                                         const DoneBackupRequest& body,
                                                         CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "PUT", "/services/backup/done", body, info);
}

// Listing is a POST because the filter travels as a body. The answer is one record that wraps the
// list, unlike ListForceRestore, which decodes a bare list.
Result<ListInstanceForceBackupResponse> ServicesApiService::ListForceBackup(
    const Context& ctx, const ListForceBackupRequest& body, CallInfo* info) {
  return client_->Call<ListInstanceForceBackupResponse>(ctx, "POST", "/services/force-backup", body,
                                                        info);
}

Result<UpdateJobResponse> ServicesApiService::StartForceBackup(const Context& ctx,
                                                               const StartForceBackupRequest& body,
                                                               CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/force-backup/start", body, info);
}

// Reports the end of a backup begun with StartForceBackup; both steps are POSTs, while the
// ordinary backup steps are PUTs.
Result<UpdateJobResponse> ServicesApiService::DoneForceBackup(const Context& ctx,
                                                              const DoneForceBackupRequest& body,
                                                              CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/force-backup/done", body, info);
}

// Reuses ListForceBackupRequest, so a field added there for backups is sent here too. The vector
// as answer type means that the answer itself must be a list, not an object holding one.
Result<std::vector<ServiceRestoreForce>> ServicesApiService::ListForceRestore(
    const Context& ctx, const ListForceBackupRequest& body, CallInfo* info) {
  return client_->Call<std::vector<ServiceRestoreForce>>(ctx, "POST", "/services/force-restore",
                                                         body, info);
}

// This family has a list and a done step but no start step, unlike the micro virtual machine
// restores below.
Result<UpdateJobResponse> ServicesApiService::DoneForceRestore(const Context& ctx,
                                                               const DoneForceRestoreRequest& body,
                                                               CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/force-restore/done", body, info);
}

// First of three database restore steps: create, start, done. Each has its own path and takes its
// own request type.
Result<UpdateJobResponse> ServicesApiService::CreateDatabaseRestore(
    const Context& ctx, const CreateDatabaseForceRestoreRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/database-restore/create", body,
                                          info);
}

// The only restore start that decodes a StartRestoreResponse; the micro virtual machine start
// yields an UpdateJobResponse.
Result<StartRestoreResponse> ServicesApiService::StartDatabaseRestore(
    const Context& ctx, const StartDatabaseRestoreRequest& body, CallInfo* info) {
  return client_->Call<StartRestoreResponse>(ctx, "POST", "/services/database-restore/start", body,
                                             info);
}

// Shares DoneForceRestoreRequest with DoneForceRestore, so the path alone tells the two kinds of
// restore apart.
Result<UpdateJobResponse> ServicesApiService::DoneDatabaseRestore(
    const Context& ctx, const DoneForceRestoreRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/database-restore/done", body,
                                          info);
}

// Same request and answer records as StartBackup; only the route differs, so both must change
// together when the records do.
Result<StartBackupResponse> ServicesApiService::StartMicrovmBackup(const Context& ctx,
                                                                   const StartBackupRequest& body,
                                                                   CallInfo* info) {
  return client_->Call<StartBackupResponse>(ctx, "PUT", "/services/microvm-backup/start", body,
                                            info);
}

Result<UpdateJobResponse> ServicesApiService::DoneMicrovmBackup(const Context& ctx,
                                                                const DoneBackupRequest& body,
                                                                CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "PUT", "/services/microvm-backup/done", body, info);
}

// Mirrors ListForceBackup in both records, which lets a caller handle the two lists with the same
// code.
Result<ListInstanceForceBackupResponse> ServicesApiService::ListMicrovmInstanceForceBackup(
    const Context& ctx, const ListForceBackupRequest& body, CallInfo* info) {
  return client_->Call<ListInstanceForceBackupResponse>(
      ctx, "POST", "/services/microvm-force-backup", body, info);
}

Result<UpdateJobResponse> ServicesApiService::StartMicrovmInstanceForceBackup(
    const Context& ctx, const StartForceBackupRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/microvm-force-backup/start", body,
                                          info);
}

Result<UpdateJobResponse> ServicesApiService::DoneMicrovmInstanceForceBackup(
    const Context& ctx, const DoneForceBackupRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/microvm-force-backup/done", body,
                                          info);
}

// Filters with the same record as ListForceRestore but decodes MicrovmRestoreForce elements, so
// the two results need separate handling.
Result<std::vector<MicrovmRestoreForce>> ServicesApiService::ListMicrovmInstanceForceRestore(
    const Context& ctx, const ListForceBackupRequest& body, CallInfo* info) {
  return client_->Call<std::vector<MicrovmRestoreForce>>(
      ctx, "POST", "/services/microvm-force-restore", body, info);
}

// The body is a StartForceBackupRequest although the route starts a restore; a change made to that
// record for backups also alters what is sent here.
Result<UpdateJobResponse> ServicesApiService::StartMicrovmInstanceForceRestore(
    const Context& ctx, const StartForceBackupRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/microvm-force-restore/start",
                                          body, info);
}

// Third user of DoneForceRestoreRequest, after the service and database restores.
Result<UpdateJobResponse> ServicesApiService::DoneMicrovmInstanceForceRestore(
    const Context& ctx, const DoneForceRestoreRequest& body, CallInfo* info) {
  return client_->Call<UpdateJobResponse>(ctx, "POST", "/services/microvm-force-restore/done", body,
                                          info);
}

}  // namespace kestovan::openapi
