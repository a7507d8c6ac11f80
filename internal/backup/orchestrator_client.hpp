// internal/backup/orchestrator_client.hpp
//
// OrchestratorClient: the orchestrator operations the backup module calls (the secret store
// and the reports of database backups and restores). The running worker
// uses FacadeOrchestratorClient, which passes each call to the stateless orchestrator facade
// (orchestrator::Client); tests may put a recording fake in its place. Calls may come from
// any task at once; implementations must allow that.
#pragma once

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/orchestrator/client.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::backup {

// Code that takes a reference to this interface, as GetS3Info does, does not know whether a call
// reaches the network or a fake. Every operation reports failure through its Result. Those
// returning Result<> carry nothing but success or an error, while the three with a response type
// also hand back an answer.
class OrchestratorClient {
 public:
  using Headers = orchestrator::Headers;

  // Virtual, so that an implementation owned through a pointer to this interface is destroyed
  // completely.
  virtual ~OrchestratorClient() = default;

  // The one operation without a headers parameter: a caller has no way to attach the run's token
  // or job id to a secret lookup.
  virtual Result<openapi::GetSecretResponse> GetSecret(
      const Context& ctx, const openapi::GetSecretRequest& request) = 0;

  // The reports of database backups and restores; `headers` are the run's.
  virtual Result<openapi::StartBackupResponse> StartServiceBackup(
      const Context& ctx, const openapi::StartBackupRequest& request, const Headers& headers) = 0;
  // The request type differs from that of DoneForceBackup, so the two reports cannot be swapped by
  // accident without a compile error.
  virtual Result<> DoneServiceBackup(const Context& ctx, const openapi::DoneBackupRequest& request,
                                     const Headers& headers) = 0;
  // Unlike StartServiceBackup, this start gives no response record, so a caller learns nothing
  // from it beyond whether it succeeded.
  virtual Result<> StartForceBackup(const Context& ctx,
                                    const openapi::StartForceBackupRequest& request,
                                    const Headers& headers) = 0;
  virtual Result<> DoneForceBackup(const Context& ctx,
                                   const openapi::DoneForceBackupRequest& request,
                                   const Headers& headers) = 0;
  // The response record reaches the caller only on success; check the Result before reading it.
  virtual Result<openapi::StartRestoreResponse> StartDatabaseRestore(
      const Context& ctx, const openapi::StartDatabaseRestoreRequest& request,
      const Headers& headers) = 0;
  virtual Result<> DoneForceRestore(const Context& ctx,
                                    const openapi::DoneForceRestoreRequest& request,
                                    const Headers& headers) = 0;
  // Takes the same request type as DoneForceRestore. The compiler therefore cannot catch a call to
  // the wrong one of the two, and a fake has to record which method was called, not just the
  // request.
  virtual Result<> DoneDatabaseRestore(const Context& ctx,
                                       const openapi::DoneForceRestoreRequest& request,
                                       const Headers& headers) = 0;
  virtual Result<> CreateDatabaseRestore(const Context& ctx,
                                         const openapi::CreateDatabaseForceRestoreRequest& request,
                                         const Headers& headers) = 0;
};

// Each override hands its arguments on unchanged and returns the facade's Result as it is: no
// retry, logging or change of error text happens at this layer. A new operation needs a pure
// virtual method above and a forwarding override here; without the override this class stays
// abstract and cannot be created.
class FacadeOrchestratorClient final : public OrchestratorClient {
 public:
  Result<openapi::GetSecretResponse> GetSecret(const Context& ctx,
                                               const openapi::GetSecretRequest& request) override {
    return facade_.GetSecret(ctx, request);
  }
  Result<openapi::StartBackupResponse> StartServiceBackup(
      const Context& ctx, const openapi::StartBackupRequest& request,
      const Headers& headers) override {
    // The headers go on as given. This class adds none of its own, so a caller that leaves out the
    // token or the job id gets no help here.
    return facade_.StartServiceBackup(ctx, request, headers);
  }
  Result<> DoneServiceBackup(const Context& ctx, const openapi::DoneBackupRequest& request,
                             const Headers& headers) override {
    return facade_.DoneServiceBackup(ctx, request, headers);
  }
  Result<> StartForceBackup(const Context& ctx, const openapi::StartForceBackupRequest& request,
                            const Headers& headers) override {
    return facade_.StartForceBackup(ctx, request, headers);
  }
  Result<> DoneForceBackup(const Context& ctx, const openapi::DoneForceBackupRequest& request,
                           const Headers& headers) override {
    return facade_.DoneForceBackup(ctx, request, headers);
  }
  Result<openapi::StartRestoreResponse> StartDatabaseRestore(
      const Context& ctx, const openapi::StartDatabaseRestoreRequest& request,
      const Headers& headers) override {
    return facade_.StartDatabaseRestore(ctx, request, headers);
  }
  Result<> DoneForceRestore(const Context& ctx, const openapi::DoneForceRestoreRequest& request,
                            const Headers& headers) override {
    return facade_.DoneForceRestore(ctx, request, headers);
  }
  Result<> DoneDatabaseRestore(const Context& ctx, const openapi::DoneForceRestoreRequest& request,
                               const Headers& headers) override {
    return facade_.DoneDatabaseRestore(ctx, request, headers);
  }
  Result<> CreateDatabaseRestore(const Context& ctx,
                                 const openapi::CreateDatabaseForceRestoreRequest& request,
                                 const Headers& headers) override {
    return facade_.CreateDatabaseRestore(ctx, request, headers);
  }

 private:
  // Shared by all calls on this object without a lock. Concurrent use is allowed because the
  // facade is stateless; giving it mutable state would break the promise this interface makes to
  // its callers.
  orchestrator::Client facade_;
};

}  // namespace kestovan::backup
