// pkg/externals/orchestrator/generated/services_api_service.hpp
//
// ServicesApiService: the operations for replica status and health-check reports, cron runs, worker
// readiness, and the backups and restores of service volumes, databases and micro virtual machines.
// Each sends one request through its APIClient (see api_client.hpp for the request and
// answer rules) and returns the decoded answer, or Result<> when the answer is ignored.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/call_info.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::openapi {

// A forward declaration is enough here, because this header only stores and passes a pointer to
// the client. The .cpp file includes api_call.hpp before it uses Call and ExpandPath, so code that
// includes this header does not depend on those definitions. A method body that uses client_
// therefore belongs in the .cpp file: written inline here, it would meet an incomplete type and
// fail to compile.
class APIClient;

// Holds nothing but the client pointer, so an object is cheap to copy and its copies talk through
// the same client. The text arguments are views and the bodies are references, so what they refer
// to must stay valid until the method returns. The default of null for info is given only in these
// declarations and must not be repeated in the definitions. The route comments repeat the literals
// in the .cpp file, and no compiler checks that they agree, so change both together. Only the
// health-check and status reports return Result<>.
class ServicesApiService {
 public:
  // Stores the pointer and does nothing else: no request is sent and the pointer is not tested, so
  // a null client would surface only at the first operation. The constructor is explicit so that
  // an APIClient* does not silently turn into a service object where one is expected. It can stay
  // inline because copying a pointer does not need the complete client type.
  explicit ServicesApiService(APIClient* client) : client_(client) {}

  // PUT /services/relocate-empty-replicas
  Result<UpdateJobResponse> RelocateEmptyReplicas(const Context& ctx, CallInfo* info = nullptr);
  // PUT /services/{serviceUuid}/{containerId}/start-container-cron
  Result<UpdateJobResponse> StartContainerCron(const Context& ctx, std::string_view serviceUuid,
                                               std::string_view containerId,
                                               CallInfo* info = nullptr);
  // PUT /services/{serviceUuid}/{containerId}/done-container-cron
  Result<UpdateJobResponse> DoneContainerCron(const Context& ctx, std::string_view serviceUuid,
                                              std::string_view containerId,
                                              const UpdateCronHistoryRequest& body,
                                              CallInfo* info = nullptr);
  // PUT /services/health-check
  Result<> UpdateServiceHealthCheckForInstanceContainer(
      const Context& ctx, const UpdateServiceHealthCheckForInstanceContainerRequest& body,
      CallInfo* info = nullptr);
  // PUT /services
  Result<> UpdateServiceStatusForInstanceContainer(
      const Context& ctx, const UpdateServiceStatusForInstanceContainerRequest& body,
      CallInfo* info = nullptr);
  // PUT /services/backup/start
  Result<StartBackupResponse> StartBackup(const Context& ctx, const StartBackupRequest& body,
                                          CallInfo* info = nullptr);
  // PUT /services/backup/done
  Result<UpdateJobResponse> DoneBackup(const Context& ctx, const DoneBackupRequest& body,
                                       CallInfo* info = nullptr);
  // POST /services/force-backup
  Result<ListInstanceForceBackupResponse> ListForceBackup(const Context& ctx,
                                                          const ListForceBackupRequest& body,
                                                          CallInfo* info = nullptr);
  // POST /services/force-backup/start
  Result<UpdateJobResponse> StartForceBackup(const Context& ctx,
                                             const StartForceBackupRequest& body,
                                             CallInfo* info = nullptr);
  // POST /services/force-backup/done
  Result<UpdateJobResponse> DoneForceBackup(const Context& ctx, const DoneForceBackupRequest& body,
                                            CallInfo* info = nullptr);
  // POST /services/force-restore
  Result<std::vector<ServiceRestoreForce>> ListForceRestore(const Context& ctx,
                                                            const ListForceBackupRequest& body,
                                                            CallInfo* info = nullptr);
  // POST /services/force-restore/done
  Result<UpdateJobResponse> DoneForceRestore(const Context& ctx,
                                             const DoneForceRestoreRequest& body,
                                             CallInfo* info = nullptr);
  // POST /services/database-restore/create
  Result<UpdateJobResponse> CreateDatabaseRestore(const Context& ctx,
                                                  const CreateDatabaseForceRestoreRequest& body,
                                                  CallInfo* info = nullptr);
  // POST /services/database-restore/start
  Result<StartRestoreResponse> StartDatabaseRestore(const Context& ctx,
                                                    const StartDatabaseRestoreRequest& body,
                                                    CallInfo* info = nullptr);
  // POST /services/database-restore/done
  Result<UpdateJobResponse> DoneDatabaseRestore(const Context& ctx,
                                                const DoneForceRestoreRequest& body,
                                                CallInfo* info = nullptr);
  // PUT /services/microvm-backup/start
  Result<StartBackupResponse> StartMicrovmBackup(const Context& ctx, const StartBackupRequest& body,
                                                 CallInfo* info = nullptr);
  // PUT /services/microvm-backup/done
  Result<UpdateJobResponse> DoneMicrovmBackup(const Context& ctx, const DoneBackupRequest& body,
                                              CallInfo* info = nullptr);
  // POST /services/microvm-force-backup
  Result<ListInstanceForceBackupResponse> ListMicrovmInstanceForceBackup(
      const Context& ctx, const ListForceBackupRequest& body, CallInfo* info = nullptr);
  // POST /services/microvm-force-backup/start
  Result<UpdateJobResponse> StartMicrovmInstanceForceBackup(const Context& ctx,
                                                            const StartForceBackupRequest& body,
                                                            CallInfo* info = nullptr);
  // POST /services/microvm-force-backup/done
  Result<UpdateJobResponse> DoneMicrovmInstanceForceBackup(const Context& ctx,
                                                           const DoneForceBackupRequest& body,
                                                           CallInfo* info = nullptr);
  // POST /services/microvm-force-restore
  Result<std::vector<MicrovmRestoreForce>> ListMicrovmInstanceForceRestore(
      const Context& ctx, const ListForceBackupRequest& body, CallInfo* info = nullptr);
  // POST /services/microvm-force-restore/start
  Result<UpdateJobResponse> StartMicrovmInstanceForceRestore(const Context& ctx,
                                                             const StartForceBackupRequest& body,
                                                             CallInfo* info = nullptr);
  // POST /services/microvm-force-restore/done
  Result<UpdateJobResponse> DoneMicrovmInstanceForceRestore(const Context& ctx,
                                                            const DoneForceRestoreRequest& body,
                                                            CallInfo* info = nullptr);

 private:
  // Borrowed, not owned: the class has no destructor that would free it, so the client must
  // outlive this object and its copies. It is set once in the constructor and no method assigns it
  // again. Each operation dereferences it without a null test, so it must point to a live client
  // before the first call. Other service objects may hold the same pointer.
  APIClient* client_;
};

}  // namespace kestovan::openapi
