// Database backups and restores with a recording orchestrator and recording containers: the
// report sequence of each kind of run, the container's task, the password sources, the
// retention rounding and the restores asked for after a re-creation. The containers
// themselves are covered by backupfunctions' tests on the engine.
#include "internal/backup/database_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every report as "<operation> <body fields>"; an operation named in `failing` fails.
class RecordingOrchestrator final : public OrchestratorClient {
 public:
  // Matched against the first word of a recorded call, so "DoneForceRestore" fails just that
  // operation.
  std::vector<std::string> failing;
  std::string historyUuid = "hist-1";
  bool restoreOk = true;
  openapi::GetSecretResponse secrets;
  std::vector<std::string> calls;
  // Runs parallel to `calls`: entry i holds the headers sent with call i.
  std::vector<Headers> headers;

  Result<openapi::GetSecretResponse> GetSecret(const Context&,
                                               const openapi::GetSecretRequest& request) override {
    // GetSecret takes no headers, so an empty set is recorded; a test that reads "x-job-id" from
    // each entry must not cause this call.
    if (auto failed = record("GetSecret " + request.SecretType, {}); !failed) {
      return Fail(failed.error());
    }
    return secrets;
  }
  Result<openapi::StartBackupResponse> StartServiceBackup(const Context&,
                                                          const openapi::StartBackupRequest& r,
                                                          const Headers& h) override {
    if (auto failed = record("StartServiceBackup " + r.From + " " + r.BackupUuid, h); !failed) {
      return Fail(failed.error());
    }
    return openapi::StartBackupResponse{.BackupHistoryUuid = historyUuid};
  }
  Result<> DoneServiceBackup(const Context&, const openapi::DoneBackupRequest& r,
                             const Headers& h) override {
    // A full backup reads "DoneServiceBackup hist-1 cfg-1 true '' db-1.tar.gz 2048". Empty fields
    // keep their spaces, so a missing archive name shows as two spaces before the 0.
    return record(fmt::format("DoneServiceBackup {} {} {} '{}' {} {}", r.BackupHistoryUuid,
                              r.BackupUuid, r.Success, r.Error, r.BackupName, r.BackupSizeBytes),
                  h);
  }
  Result<> StartForceBackup(const Context&, const openapi::StartForceBackupRequest& r,
                            const Headers& h) override {
    return record("StartForceBackup " + r.BackupUuid, h);
  }
  Result<> DoneForceBackup(const Context&, const openapi::DoneForceBackupRequest& r,
                           const Headers& h) override {
    return record(fmt::format("DoneForceBackup {} {} '{}'", r.BackupUuid, r.Success, r.Error), h);
  }
  Result<openapi::StartRestoreResponse> StartDatabaseRestore(
      const Context&, const openapi::StartDatabaseRestoreRequest& r, const Headers& h) override {
    if (auto failed = record("StartDatabaseRestore " + r.BackupUuid + " " + r.ContainerId, h);
        !failed) {
      return Fail(failed.error());
    }
    // The archive name is fixed, which lets a test follow it into the restore container's input.
    // It is returned with `Ok` false as well.
    return openapi::StartRestoreResponse{.Ok = restoreOk, .ArchiveName = "db-2026.tar.gz"};
  }
  Result<> DoneForceRestore(const Context&, const openapi::DoneForceRestoreRequest& r,
                            const Headers& h) override {
    return record(fmt::format("DoneForceRestore {} {} '{}'", r.BackupUuid, r.Success, r.Error), h);
  }
  Result<> DoneDatabaseRestore(const Context&, const openapi::DoneForceRestoreRequest& r,
                               const Headers& h) override {
    return record(fmt::format("DoneDatabaseRestore {} {} '{}'", r.BackupUuid, r.Success, r.Error),
                  h);
  }
  Result<> CreateDatabaseRestore(const Context&,
                                 const openapi::CreateDatabaseForceRestoreRequest& r,
                                 const Headers& h) override {
    return record("CreateDatabaseRestore " + r.BackupUuid + " " + r.ServiceUuid, h);
  }

 private:
  // The call is stored before it may be refused, so refused calls appear in `calls` too.
  Result<> record(const std::string& call, const Headers& h) {
    calls.push_back(call);
    headers.push_back(h);
    const std::string operation = call.substr(0, call.find(' '));
    for (const auto& f : failing) {
      if (f == operation) return Failf("{} refused", operation);
    }
    return {};
  }
};

// Starts no container: it returns the results set in its fields and keeps what it was given, so a
// test can check the task a run built.
class RecordingContainers final : public DatabaseContainers {
 public:
  // Success by default, with a name and a size that reappear in the done report; a test assigns a
  // failure to play a broken container.
  Result<backupfunctions::OutputBackupInfo> output =
      backupfunctions::OutputBackupInfo{.SizeBytes = 2048, .ArchiveName = "db-1.tar.gz"};
  Result<> restored;
  std::vector<std::string> runs;
  backupfunctions::DatabaseStandardBackupInfo lastTask;
  backupfunctions::DatabaseStandardRestoreInfo lastRestore;

  Result<interpolations::Interpolation> GetServiceInterpolation(const Service&,
                                                                const std::string&) override {
    // The two variables answer the %DB_SECRET% and %APP_DB% placeholders of TheService; other
    // names stay unresolved.
    auto variables = interpolations::Interpolation::New();
    variables.Add("DB_SECRET", "from-variable");
    variables.Add("APP_DB", "shop");
    return variables;
  }
  Result<backupfunctions::OutputBackupInfo> CompressAndUpload(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::DatabaseStandardBackupInfo& task) override {
    runs.push_back("backup container " + info.ContainerId);
    lastTask = task;
    return output;
  }
  Result<> DownloadAndRestore(const backupfunctions::ContainerInfo& info,
                              const backupfunctions::DatabaseStandardRestoreInfo& r) override {
    runs.push_back("restore container " + info.ContainerId);
    lastRestore = r;
    return restored;
  }
};

// The recorders and the job manager are members, while Run() builds a new DatabaseRuns each time,
// so calls and job keys are seen across several runs in one test.
class DatabaseRunsTest : public ::testing::Test {
 protected:
  // A service whose single configuration needs no orchestrator lookup: the password is a literal
  // and no region is set. Tests change the one aspect they are about.
  static Service TheService(const std::string& compression = "targz") {
    Service service;
    service.JobId = "job-1";
    service.ServiceUuid = "svc-1";
    service.ServiceId = "db";
    openapi::ServiceDatabaseBackupSchema configuration;
    configuration.BackupUuid = "cfg-1";
    configuration.BackupName = "nightly";
    configuration.DatabaseName = "%APP_DB%";
    configuration.DatabaseUser = "admin";
    configuration.DatabasePassword = "%DB_SECRET%";
    configuration.BackupImage = "postgres";
    configuration.BackupConfiguration.CompressionFormat = compression;
    // A fraction, so that truncation shows: the task must carry 7, where rounding would give 8.
    configuration.BackupConfiguration.BackupRetentionDays = 7.9f;
    service.DatabaseBackupConfigurations = {configuration};
    return service;
  }
  static CronEntry Entry(bool restore, bool forced, std::string uuid = "cfg-1") {
    CronEntry cron;
    cron.ContainerId = "0a1b2c3d-db-cron-0000000c";
    cron.IsForceRun = forced;
    cron.BackupInfo.DatabaseBackupConfigurationUuid = std::move(uuid);
    cron.BackupInfo.IsRestore = restore;
    return cron;
  }
  Result<> Run(const Service& service, const CronEntry& cron) {
    DatabaseRuns runs(orchestrator, containers, jobs);
    return runs.RunDatabaseBackupOrRestoreContainer(service, cron);
  }

  RecordingOrchestrator orchestrator;
  RecordingContainers containers;
  jobmanager::Manager jobs;
};

// Each row starts from the defaults, lets `arrange` change them, and names the complete call list
// plus the run's error. A failed backup container has a false done report but an empty `error`, as
// the run itself succeeds; a failed restore container has both.
TEST_F(DatabaseRunsTest, EachKindOfRunSendsItsReportsInOrder) {
  struct Case {
    std::string name;
    // Gets references to this row's own copies, after they are reset, so a change can't leak into
    // the next row.
    std::function<void(RecordingOrchestrator&, RecordingContainers&, Service&, CronEntry&)> arrange;
    bool restore;
    bool forced;
    std::vector<std::string> calls;
    std::string error;  // the run's error, "" for none
  };
  const Case cases[] = {
      {"scheduled backup",
       [](auto&, auto&, auto&, auto&) {},
       false,
       false,
       {"StartServiceBackup database cfg-1",
        "DoneServiceBackup hist-1 cfg-1 true '' db-1.tar.gz 2048"},
       ""},
      {"forced backup",
       [](auto&, auto&, auto&, auto&) {},
       false,
       true,
       {"StartServiceBackup database cfg-1", "StartForceBackup cfg-1",
        "DoneForceBackup cfg-1 true ''", "DoneServiceBackup hist-1 cfg-1 true '' db-1.tar.gz 2048"},
       ""},
      {"backup without result line",
       [](auto&, auto& k, auto&, auto&) {
         // This message must win over "archive name not found", which the empty archive name would
         // otherwise put in the report.
         k.output = Fail(Error("value not found in container output"));
       },
       false,
       false,
       {"StartServiceBackup database cfg-1",
        "DoneServiceBackup hist-1 cfg-1 false 'value not found in container output'  0"},
       ""},
      {"backup of an unknown format runs nothing",
       [](auto&, auto&, auto& s, auto&) {
         // With no format no container runs; the recorder's ready archive is never returned, hence
         // the empty name and 0 bytes in the report.
         s.DatabaseBackupConfigurations[0].BackupConfiguration.CompressionFormat = "";
       },
       false,
       false,
       {"StartServiceBackup database cfg-1",
        "DoneServiceBackup hist-1 cfg-1 false 'archive name not found'  0"},
       ""},
      {"backup of an unknown configuration",
       [](auto&, auto&, auto&, auto& c) { c.BackupInfo.DatabaseBackupConfigurationUuid = "cfg-9"; },
       false,
       true,
       {"StartServiceBackup database cfg-9", "StartForceBackup cfg-9",
        "DoneForceBackup cfg-9 false 'failed to find database backup configuration cfg-9'",
        "DoneServiceBackup hist-1 cfg-9 false 'failed to find database backup configuration "
        "cfg-9'  0"},
       "failed to find database backup configuration cfg-9"},
      {"backup without history",
       [](auto& o, auto&, auto&, auto&) { o.historyUuid = ""; },
       false,
       false,
       {"StartServiceBackup database cfg-1",
        "DoneServiceBackup  cfg-1 false 'failed to get backup history UUID'  0"},
       "failed to get backup history UUID"},
      {"scheduled restore",
       [](auto&, auto&, auto&, auto&) {},
       true,
       false,
       {"StartDatabaseRestore cfg-1 0a1b2c3d-db-cron-0000000c",
        "DoneDatabaseRestore cfg-1 true ''"},
       ""},
      {"forced restore",
       [](auto&, auto&, auto&, auto&) {},
       true,
       true,
       {"StartDatabaseRestore cfg-1 0a1b2c3d-db-cron-0000000c", "DoneForceRestore cfg-1 true ''",
        "DoneDatabaseRestore cfg-1 true ''"},
       ""},
      {"forced restore whose force report fails",
       [](auto& o, auto&, auto&, auto&) { o.failing = {"DoneForceRestore"}; },
       true,
       true,
       {"StartDatabaseRestore cfg-1 0a1b2c3d-db-cron-0000000c", "DoneForceRestore cfg-1 true ''"},
       ""},
      {"restore of a missing archive",
       [](auto& o, auto&, auto&, auto&) { o.restoreOk = false; },
       true,
       false,
       {"StartDatabaseRestore cfg-1 0a1b2c3d-db-cron-0000000c",
        "DoneDatabaseRestore cfg-1 false 'failed to start database restore: backup does not "
        "exist or already in progress'"},
       "failed to start database restore: backup does not exist or already in progress"},
      {"failed restore container",
       [](auto&, auto& k, auto&, auto&) { k.restored = Fail(Error("restore.sh failed")); },
       true,
       false,
       {"StartDatabaseRestore cfg-1 0a1b2c3d-db-cron-0000000c",
        "DoneDatabaseRestore cfg-1 false 'restore.sh failed'"},
       "restore.sh failed"},
  };
  // The job manager isn't reset between rows: rows that reuse cfg-1 pass because each run gives
  // its key back when it ends.
  for (const auto& c : cases) {
    orchestrator = RecordingOrchestrator();
    containers = RecordingContainers();
    Service service = TheService();
    CronEntry cron = Entry(c.restore, c.forced);
    c.arrange(orchestrator, containers, service, cron);
    auto ran = Run(service, cron);
    // Comparing whole lists checks the order and also that no further report was sent.
    EXPECT_EQ(orchestrator.calls, c.calls) << c.name;
    EXPECT_EQ(ran ? "" : ran.error().message(), c.error) << c.name;
    // Holds for each recorded call here, as no row leads to GetSecret; at() throws if the job id
    // is missing. The token is only checked for presence.
    for (const auto& h : orchestrator.headers) {
      EXPECT_EQ(h.at("x-job-id"), "job-1") << c.name;
      EXPECT_TRUE(h.contains("x-jwt-token")) << c.name;
    }
  }
}

TEST_F(DatabaseRunsTest, ABusyRestoreSendsNoReportAndFails) {
  test_support::LogCapture logs;
  // Takes the key a restore of cfg-1 uses and holds it to the end of the test, so the run below
  // finds it busy.
  jobmanager::JobKey running(jobs, "cfg-1");
  // A forced entry would send both kinds of restore report, so an empty call list rules out
  // either.
  auto ran = Run(TheService(), Entry(true, true));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "restore already in progress");
  EXPECT_THAT(orchestrator.calls, IsEmpty());
  EXPECT_THAT(containers.runs, IsEmpty());
  EXPECT_TRUE(logs.Contains("[Backup] Restore already in progress for backup cfg-1"));
}

TEST_F(DatabaseRunsTest, TheContainerReachesTheMeshWithTheResolvedTask) {
  ASSERT_TRUE(Run(TheService(), Entry(false, false)).has_value());
  // Checked before the second run, which adds its own line to `runs`.
  ASSERT_THAT(containers.runs, ElementsAre("backup container 0a1b2c3d-db-cron-0000000c"));
  const auto& task = containers.lastTask;
  EXPECT_EQ(task.BackupImage, "postgres");
  EXPECT_EQ(task.DatabaseUser, "admin");
  // Set as %DB_SECRET% in the configuration, so this shows that placeholders are replaced before
  // the container gets the task; the database name goes the same way.
  EXPECT_EQ(task.DatabasePassword, "from-variable");
  EXPECT_EQ(task.DatabaseNames, "shop");
  EXPECT_EQ(task.DatabaseHost, "kestovan-service-mesh");
  EXPECT_EQ(task.DatabasePort, 3333);
  EXPECT_EQ(task.Store.CompressionFormat, "targz");
  EXPECT_EQ(task.Store.ArchiveRetentionDays, 7);
  // No region: no object-store lookup and every store variable empty.
  EXPECT_EQ(task.Store.S3Provider, "");
  EXPECT_EQ(task.Store.S3SecretAccessKey, "");
  EXPECT_EQ(task.Store.EncryptKey, "");

  // The forced flag must arrive as ForceRestore, and the archive must be the name from the
  // StartDatabaseRestore answer.
  auto cron = Entry(true, true);
  ASSERT_TRUE(Run(TheService(), cron).has_value());
  EXPECT_TRUE(containers.lastRestore.ForceRestore);
  EXPECT_EQ(containers.lastRestore.RestoreArchive, "db-2026.tar.gz");
}

TEST_F(DatabaseRunsTest, ThePasswordComesFromTheLiteralTheSecretOrNothing) {
  struct Case {
    std::string name;
    std::string literal;
    std::string secretUuid;
    std::map<std::string, std::map<std::string, std::string>> decrypted;
    std::string password;  // or the error
    bool fails;
  };
  // The first row sets both sources to show that the literal wins. An unknown placeholder is kept
  // as text and isn't an error, so "%NOPE%x" comes back unchanged.
  const Case cases[] = {
      {"placeholder of a variable", "%DB_SECRET%", "sec-1", {}, "from-variable", false},
      {"placeholder without variable", "%NOPE%x", "", {}, "%NOPE%x", false},
      {"secret value", "", "sec-1", {{"sec-1", {{"value", "s3cret"}}}}, "s3cret", false},
      {"empty", "", "", {}, "", false},
      {"nothing decrypted", "", "sec-1", {}, "failed to get secrets", true},
      {"secret without value",
       "",
       "sec-1",
       {{"sec-1", {{"other", "x"}}}},
       "failed to get password for database backup nightly",
       true},
  };
  RecordingContainers variablesSource;
  auto variables = variablesSource.GetServiceInterpolation({}, "");
  ASSERT_TRUE(variables.has_value());
  for (const auto& c : cases) {
    // Clears the calls of the previous row, since ElementsAre below expects a single one.
    orchestrator = RecordingOrchestrator();
    // Assigning the map sets the optional even if the map is empty, so "nothing decrypted" tests
    // the empty-map branch and not the absent one.
    orchestrator.secrets.DecryptedSecrets = c.decrypted;
    auto configuration = TheService().DatabaseBackupConfigurations[0];
    configuration.DatabasePassword = c.literal;
    configuration.DatabasePasswordSecretUuid = c.secretUuid;
    auto password =
        GetDatabaseBackupPassword(orchestrator, TheService(), configuration, *variables);
    // ASSERT, because the next line reads the error or the value and must know which one exists.
    ASSERT_EQ(password.has_value(), !c.fails) << c.name;
    EXPECT_EQ(c.fails ? password.error().message() : *password, c.password) << c.name;
    // Rows with a literal or without a secret uuid are left out: they return before GetSecret is
    // called.
    if (!c.secretUuid.empty() && c.literal.empty()) {
      // The secret type the orchestrator expects for database passwords.
      EXPECT_THAT(orchestrator.calls, ElementsAre("GetSecret instancePoolPersistentVolumeBackup"))
          << c.name;
    }
  }
}

TEST(ArchiveRetentionDays, TruncatesTowardZero) {
  // 7.9 and 0.5 tell truncation from rounding up; 7.0 and 0.0 show that whole numbers stay as they
  // are.
  const std::pair<float, int32_t> cases[] = {
      {7.9f, 7}, {7.0f, 7}, {0.5f, 0}, {0.0f, 0}, {30.2f, 30}};
  for (const auto& [days, whole] : cases) EXPECT_EQ(ArchiveRetentionDays(days), whole) << days;
}

TEST_F(DatabaseRunsTest, ARecreationAsksForRestoresUnlessOneIsUnderWay) {
  DatabaseRuns runs(orchestrator, containers, jobs);
  // Two configurations with one history entry each: cfg-1 has a pending restore and is skipped,
  // cfg-2 has a finished one and gets a new request.
  auto service = TheService();
  auto second = service.DatabaseBackupConfigurations[0];
  second.BackupUuid = "cfg-2";
  service.DatabaseBackupConfigurations.push_back(second);
  auto pending = Entry(true, false, "cfg-1");
  // Has to equal openapi::kStatusPending, or the entry wouldn't block cfg-1.
  pending.Status = "PENDING";
  auto done = Entry(true, false, "cfg-2");
  done.Status = "DONE";

  // Same input with the restart flag off: nothing is asked for, whatever the history says. It goes
  // first, so that the recorder is still empty for both checks.
  runs.TriggerDatabaseRestore(service, {pending, done}, false);
  EXPECT_THAT(orchestrator.calls, IsEmpty());
  runs.TriggerDatabaseRestore(service, {pending, done}, true);
  EXPECT_THAT(orchestrator.calls, ElementsAre("CreateDatabaseRestore cfg-2 svc-1"));
}

// No run happens here, so no start call supplies a history uuid; the double space after
// DoneServiceBackup is that empty field.
TEST_F(DatabaseRunsTest, AFailureBeforeTheContainerIsReportedOnTheRunsRecords) {
  DatabaseRuns runs(orchestrator, containers, jobs);
  runs.NotifyDatabaseBackupOrRestoreDone(TheService(), Entry(false, false), Error("no sidecar"));
  runs.NotifyDatabaseBackupOrRestoreDone(TheService(), Entry(true, false), Error("no sidecar"));
  // The empty configuration uuid sends nothing, which is why three calls leave two records.
  runs.NotifyDatabaseBackupOrRestoreDone(TheService(), Entry(false, false, ""), Error("x"));
  EXPECT_THAT(orchestrator.calls, ElementsAre("DoneServiceBackup  cfg-1 false 'no sidecar'  0",
                                              "DoneDatabaseRestore cfg-1 false 'no sidecar'"));
}

}  // namespace
}  // namespace kestovan::backup
