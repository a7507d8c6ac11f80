// tests/support/backup/volume_report_routes.hpp
//
// Tests only: the fake orchestrator answering every start and done report of volume backups
// and restores, service and instance-pool alike (history uuids "hist-1" for services and
// "hist-2" for pools). List calls are left to each test.
#pragma once

#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::backup::testing {

inline void RouteVolumeReports(fake::FakeOrchestrator& fake) {
  fake.Route("PUT", "/services/backup/start",
             fake::Reply::Json(R"({"backupHistoryUuid":"hist-1"})"));
  fake.Route("PUT", "/instances/backup/start",
             fake::Reply::Json(R"({"backupHistoryUuid":"hist-2"})"));
  for (const char* path : {"/services/force-backup/start", "/services/force-backup/done",
                           "/services/force-restore/done", "/instances/force-backup/start",
                           "/instances/force-backup/done", "/instances/force-restore/done"}) {
    fake.Route("POST", path, fake::Reply::Json("{}"));
  }
  fake.Route("PUT", "/services/backup/done", fake::Reply::Json("{}"));
  fake.Route("PUT", "/instances/backup/done", fake::Reply::Json("{}"));
}

}  // namespace kestovan::backup::testing
