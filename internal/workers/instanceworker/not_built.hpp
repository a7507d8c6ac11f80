// internal/workers/instanceworker/not_built.hpp
//
// Stand-ins for the clients of the instance role that this build does not have yet: each acts
// as "nothing registered, nothing to do" (no backup lists, no restore before a start, no log
// shipper) and never fails, so the role's main road runs without them. NotBuiltLine() is the one
// start-up line that names them. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/workers/instanceworker/clients.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

namespace kestovan::instanceworker {

// "Not in this build: <parts>; their steps do nothing".
std::string NotBuiltLine();

inline constexpr char kDatabaseRunsNotBuilt[] =
    "database backup and restore runs are not in this build";

// The backup steps this build has no runs for: forced backups and restores, the restores at
// start and before a replica starts, database backups and restores and the persistent shared
// volume refresh. A database cron run fails with kDatabaseRunsNotBuilt, so its entry is
// reported failed rather than left running. The list steps are the derived client's.
class NotBuiltBackupRuns : public BackupClient, public servicehandler::BackupClient {
 public:
  void RunInstanceRestoreVolumeOnStart() override {}
  void UpdatePersistentSharedVolumes() override {}
  void RunForceBackupsAndRestores(const std::vector<Service>&, bool) override {}
  Result<> RunDatabaseBackupOrRestoreContainer(const Service&,
                                               const servicehandler::CronEntry&) override {
    return Fail(Error(kDatabaseRunsNotBuilt));
  }
  void NotifyDatabaseBackupOrRestoreDone(const Service&, const servicehandler::CronEntry&,
                                         const Error&) override {}
  Result<> RunMicrovmRestore(const servicehandler::MicrovmRestoreInfo&, const std::string&,
                             bool) override {
    return {};
  }
  Result<> RunRestoreVolumePretasks(const Service&, const Replica&) override { return {}; }
  void TriggerDatabaseRestore(const Service&,
                              const std::vector<openapi::ServiceDeploymentCronHistory>&,
                              bool) override {}
};

using hostservices::NotBuiltVector;

}  // namespace kestovan::instanceworker
