// Volume and instance-pool backups and restores with the real orchestrator client against the
// fake orchestrator (every report checked on the wire) and gated stand-in containers, so that
// a run can be held inside its container while another run of the same volume is asked for.
// The containers themselves run on the engine in volume_runs_engine_test.cpp.
#include "internal/backup/volume_runs.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/backup/client.hpp"
#include "internal/backup/instance_pool_runs.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/backup/service_fixture.hpp"
#include "tests/support/backup/volume_report_routes.hpp"
#include "tests/support/fake_clock/fake_clock.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::backup {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The volume uuids differ in their first eight characters because the expected container names end
// in them: a restore of this volume is looked for as "1a2b3c4d-web-restore-6f7a8b9c".
constexpr char kOtherVolume[] = "6f7a8b9c-0000-4000-8000-000000000003";
constexpr char kThirdVolume[] = "7a8b9c0d-0000-4000-8000-000000000004";
constexpr char kReplica[] = "0a1b2c3d-web-1";

// Stand-in containers: each run is recorded, waits while the gate is closed, and the largest
// number of runs at once is kept.
class GatedContainers final : public VolumeContainers {
 public:
  // What a backup returns once the gate lets it through. It is read without mu_, so a test sets it
  // before asking for the run, not while one is under way.
  Result<backupfunctions::OutputBackupInfo> output =
      backupfunctions::OutputBackupInfo{.SizeBytes = 123456789, .ArchiveName = "web-data-1.tar.gz"};
  // Restores of these volume names fail.
  std::vector<std::string> failingRestores;

  // Holds the runs that reach the gate from now on. A run that has already passed its wait in
  // Run() is not stopped, so close the gate before starting the run to be held.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  // Waits for exactly n runs, not at least n. With the gate open a run can come and go before the
  // waiter wakes, so this is dependable with the gate closed. After 20 seconds it returns false,
  // so the test fails instead of hanging.
  bool WaitForRunning(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return running_ == n; });
  }
  // The runs in the order they entered, including those still held at the gate, copied under the
  // lock so that a test can read the list while runs go on.
  std::vector<std::string> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<backupfunctions::ContainerInfo> Infos() const {
    std::lock_guard lock(mu_);
    return infos_;
  }
  // The count covers the runs of all volumes together, so it shows an overlap on one volume only
  // in a test that runs a single volume.
  size_t MostAtOnce() const {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }

  Result<backupfunctions::OutputBackupInfo> CompressAndUpload(
      const backupfunctions::ContainerInfo& info,
      const backupfunctions::VolumeStandardBackupInfo&) override {
    Run("backup", info);
    return output;
  }
  // The run is recorded and passes the gate before the failure is chosen, so a restore that fails
  // still appears in Runs(). The failure goes by the volume's name, not its uuid.
  Result<> DownloadAndRestore(const backupfunctions::ContainerInfo& info,
                              const backupfunctions::VolumeStandardRestoreInfo& restore) override {
    Run(fmt::format("restore archive={} force={}", restore.RestoreArchive, restore.ForceRestore),
        info);
    for (const auto& name : failingRestores) {
      if (name == info.Volume->Name) return Failf("container failed with exit code 1");
    }
    return {};
  }

 private:
  // Records the run, counts it as running and then waits at the gate. One recorded line reads
  // "backup <container> in <main container>"; the tests compare these strings whole, so a change
  // of the format here breaks their expectations.
  void Run(const std::string& what, const backupfunctions::ContainerInfo& info) {
    std::unique_lock lock(mu_);
    runs_.push_back(what + " " + info.ContainerId + " in " + info.MainContainerId);
    infos_.push_back(info);
    ++running_;
    // Taken before the wait, so that runs held together at the gate are counted as overlapping.
    mostAtOnce_ = std::max(mostAtOnce_, running_);
    // Wakes WaitForRunning(). The same condition variable serves the gate and the count, so every
    // change of either notifies all waiters, and each checks its own condition again.
    cv_.notify_all();
    // Waiting releases mu_, which lets a second run enter and be counted while the first is held.
    // Without that an overlap could not show in mostAtOnce_.
    cv_.wait(lock, [&] { return !closed_; });
    --running_;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  size_t running_ = 0;
  size_t mostAtOnce_ = 0;
  std::vector<std::string> runs_;
  std::vector<backupfunctions::ContainerInfo> infos_;
};

// A non-empty CronPeriod is what makes a volume scheduled in these tests. They clear the field
// again to get a volume that has no entry in the volume list.
openapi::BackupConfiguration Scheduled(const std::string& format = "targz") {
  openapi::BackupConfiguration configuration;
  configuration.CronPeriod = "0 2 * * *";
  configuration.CompressionFormat = format;
  configuration.RemoteDir = "web";
  configuration.BackupRetentionDays = 7.9f;
  return configuration;
}

// The name is also the key by which GatedContainers::failingRestores picks the restores that fail,
// so volumes of one test need different names.
openapi::ServiceVolumeSchema Volume(const std::string& uuid, const std::string& name,
                                    const std::string& format = "targz") {
  openapi::ServiceVolumeSchema volume;
  volume.ServiceVolumeUuid = uuid;
  volume.Name = name;
  volume.Path = "/var/lib/" + name;
  volume.BackupConfiguration = Scheduled(format);
  return volume;
}

// One forced restore of a service volume as the orchestrator lists it.
json ServiceRestore(const std::string& volumeUuid, const std::string& archive) {
  return {{"status", "PENDING"},     {"serviceUuid", "svc-1"},   {"serviceId", "web"},
          {"workspaceUuid", "ws-1"}, {"environmentUuid", "env"}, {"uuid", volumeUuid},
          {"archiveName", archive}};
}

// Gives each test a fake orchestrator, a fresh data directory and empty volume lists. Environment,
// orchestrator settings and volume lists belong to the whole process, so tests of this fixture
// cannot run side by side in one process.
class VolumeRunsTest : public ::testing::Test {
 protected:
  // The members, clients included, are built before SetUp runs, so they exist before the url,
  // token and instance uuid are set here. The lists are cleared here as well as in TearDown, so
  // that a test does not depend on what ran before it.
  void SetUp() override {
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("KESTOVAN_DATA_DIR", (root_ / "data").c_str(), 1);
    metadata::Init();
    orchestrator::SetInstanceUuid("9c8d7e6f-0000-4000-8000-000000000005");
    orchestrator::SetJWT("token-1");
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    orchestrator::SetOrchestratorUrl(fake_->Url());
    testing::RouteVolumeReports(*fake_);
    ResetLists();
    ClearDesiredBackupHashes();
  }
  void TearDown() override {
    // The gate is opened first: a test that stopped at a failed ASSERT may have left a run held,
    // and the wait below would then not end. The lists and the directory go last, when no run can
    // still use them.
    containers_.Open();
    jobs_.WaitUntilEmpty();  // every run has ended
    client_.reset();
    ResetLists();
    ClearDesiredBackupHashes();
    std::filesystem::remove_all(root_);
  }

  // Registers and schedules the volumes of `service` on the replica kReplica.
  void Register(const openapi::ListServicesResponseService& service) {
    ClearDesiredBackupHashes();
    // Registration takes two steps: the volumes are added to the list under the replica's
    // container id, and the client then schedules the entries. The pool tests follow the same
    // order, with UpdatePersistentSharedVolumes() as the first step.
    AddServiceVolumes(service, kReplica, service.Volumes);
    client_->CleanupAndUpdateCronVolumeBackups();
  }

  // The requests of `method` and `path` as (x-job-id header, body).
  std::vector<std::pair<std::string, json>> Sent(const std::string& method,
                                                 const std::string& path) const {
    std::vector<std::pair<std::string, json>> sent;
    const auto requests = fake_->Requests();
    // Starts at the last Mark(), so a test with several rounds sees the requests of the current
    // round alone. The fake itself keeps the whole history.
    for (size_t i = since_; i < requests.size(); ++i) {
      const fake::Request& request = requests[i];
      if (request.method != method || request.Path() != path) continue;
      sent.emplace_back(request.Get("x-job-id").value_or("<none>"),
                        request.body.empty() ? json() : json::parse(request.body));
    }
    return sent;
  }
  // Polls because forced runs report from the background after the call that started them has
  // returned. It is satisfied by n or more requests since the last Mark(), so an exact number has
  // to be checked separately.
  bool WaitForSent(const std::string& method, const std::string& path, size_t n = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Sent(method, path).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Later calls of Sent() see only the requests from now on.
  void Mark() { since_ = fake_->Requests().size(); }
  // Waits until every run has given its lock back.
  void WaitForRuns() { jobs_.WaitUntilEmpty(); }

  // The process id keeps test processes that run at the same time out of each other's directories.
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("volume-runs-test-" + std::to_string(::getpid()));
  std::unique_ptr<fake::FakeOrchestrator> fake_;
  size_t since_ = 0;
  FacadeOrchestratorClient orchestrator_;
  FacadeVolumeReports reports_;
  GatedContainers containers_;
  jobmanager::Manager jobs_;
  // Built from the four members above, which therefore have to be declared before it: members are
  // initialised in the order of declaration and destroyed in reverse.
  VolumeRuns runs_{orchestrator_, reports_, containers_, jobs_};
  // The same uuid that SetUp passes to SetInstanceUuid. Its first eight characters appear in the
  // pool's container names, as in "instance-9c8d7e6f".
  InstancePoolRuns pool_{reports_, runs_, "9c8d7e6f-0000-4000-8000-000000000005"};
  // A multiple of 86400 seconds, so midnight UTC. No test moves this clock; the runs are asked for
  // directly instead of waiting for the schedule.
  test_support::FakeClock clock_{std::chrono::system_clock::from_time_t(1767225600)};
  // Held by pointer so that TearDown can destroy it before the volume lists are reset, while the
  // clock it points to still exists.
  std::unique_ptr<Client> client_ =
      std::make_unique<Client>(orchestrator_, Client::Options{.clock = &clock_, .runs = {}});
  test_support::LogCapture logs_;
};

TEST_F(VolumeRunsTest, ScheduledBackupReportsItsOutcome) {
  struct Case {
    const char* name;
    std::string format;
    Result<backupfunctions::OutputBackupInfo> output;
    json done;  // beside backupHistoryUuid, serviceUuid and backupUuid (a size of 0 is left out)
  };
  // Floats of this size lie 8 apart, so 123456789 becomes 123456792. The shortest decimal that
  // reads back as that float is 1.2345679e8, which is why the first case expects 123456790 and not
  // the size the container gave.
  const std::vector<Case> cases = {
      {"success: the size as a 32-bit float on the wire",
       "targz",
       backupfunctions::OutputBackupInfo{.SizeBytes = 123456789, .ArchiveName = "a.tar.gz"},
       {{"success", true}, {"backupName", "a.tar.gz"}, {"backupSizeBytes", 123456790}}},
      {"a format that runs nothing",
       "gzip",
       backupfunctions::OutputBackupInfo{},
       {{"success", false}, {"error", "backup size bytes not found"}}},
      {"a backup of 0 bytes",
       "targz",
       backupfunctions::OutputBackupInfo{.SizeBytes = 0, .ArchiveName = "empty.tar.gz"},
       {{"success", false},
        {"error", "backup size bytes not found"},
        {"backupName", "empty.tar.gz"}}},
      {"a failed container",
       "targz",
       Fail(Error("container failed with exit code 1")),
       {{"success", false}, {"error", "container failed with exit code 1"}}},
  };
  for (const Case& c : cases) {
    Mark();
    ResetLists();
    Register(WebService({Volume(kVolumeUuid, "data", c.format)}));
    containers_.output = c.output;
    // The scheduled run works in the calling thread and returns after its done report, so the
    // requests can be checked at once, without WaitForSent().
    runs_.runVolumeBackupContainer(getVolumeBackupList(kVolumeUuid));

    const auto start = Sent("PUT", "/services/backup/start");
    // An ASSERT, since the next lines index the first element. The start report is expected in all
    // four cases, also where no archive comes of the backup.
    ASSERT_EQ(start.size(), 1u) << c.name;
    EXPECT_EQ(start[0].first, "job-1") << c.name;
    EXPECT_EQ(start[0].second,
              (json{{"from", "volume"}, {"serviceUuid", "svc-1"}, {"backupUuid", kVolumeUuid}}))
        << c.name;
    const auto done = Sent("PUT", "/services/backup/done");
    ASSERT_EQ(done.size(), 1u) << c.name;
    json expected = {
        {"backupHistoryUuid", "hist-1"}, {"serviceUuid", "svc-1"}, {"backupUuid", kVolumeUuid}};
    // Adds the case's outcome to the fields common to all cases. The bodies are compared whole, so
    // a size of 0 or an empty name that was sent instead of left out would fail the test.
    expected.update(c.done);
    EXPECT_EQ(done[0].second, expected) << c.name;
    EXPECT_EQ(done[0].first, "job-1") << c.name;
  }
  // The second case has neither an archive name nor a size. Its report gives the missing size as
  // the error, so the missing name is looked for in the log.
  EXPECT_TRUE(logs_.Contains(
      "[Backup] Backup failed for volume data for service web - archive name not found"));
}

TEST_F(VolumeRunsTest, ForcedBackupFailsOnlyWhenItsBackupEndedBeforeItsOwnDoneReport) {
  const fake::Reply accepted = fake::Reply::Json(R"({"backupHistoryUuid":"hist-1"})");
  const auto succeeded =
      backupfunctions::OutputBackupInfo{.SizeBytes = 123456789, .ArchiveName = "a.tar.gz"};
  // One case sets the replies to the backup's own start and done reports and the container's
  // result, then states how many of the backup's done reports arrive and what the forced backup's
  // done report says.
  struct Case {
    const char* name;
    fake::Reply start;
    Result<backupfunctions::OutputBackupInfo> output;
    fake::Reply backupDone;
    // Counts the requests that reached the fake, whatever it answered: the case whose done report
    // gets a 500 still expects 1.
    size_t backupDoneSent;
    json done;
  };
  // Once the backup's own done report is reached it carries the outcome, sent or not.
  const std::vector<Case> cases = {
      {"the backup succeeded",
       accepted,
       succeeded,
       fake::Reply::Json("{}"),
       1,
       {{"backupUuid", kVolumeUuid}, {"success", true}}},
      {"the backup failed and reported it",
       accepted,
       Fail(Error("container failed with exit code 1")),
       fake::Reply::Json("{}"),
       1,
       {{"backupUuid", kVolumeUuid}, {"success", true}}},
      {"the backup's done report did not go through",
       accepted,
       Fail(Error("container failed with exit code 1")),
       fake::Reply::Status("500 Internal Server Error"),
       1,
       {{"backupUuid", kVolumeUuid}, {"success", true}}},
      {"no history uuid",
       fake::Reply::Json(R"({"backupHistoryUuid":""})"),
       succeeded,
       fake::Reply::Json("{}"),
       0,
       {{"backupUuid", kVolumeUuid},
        {"success", false},
        {"error", "failed to get backup history UUID"}}},
      {"the start was refused",
       fake::Reply::Status("500 Internal Server Error"),
       succeeded,
       fake::Reply::Json("{}"),
       0,
       {{"backupUuid", kVolumeUuid}, {"success", false}}},
  };
  Register(WebService({Volume(kVolumeUuid, "data")}));
  fake_->Route("POST", "/services/force-backup",
               fake::Reply::Json(json{{"backupUuids", {kVolumeUuid}}}.dump()));
  for (const Case& c : cases) {
    Mark();
    fake_->Route("PUT", "/services/backup/start", c.start);
    fake_->Route("PUT", "/services/backup/done", c.backupDone);
    containers_.output = c.output;
    // Returns once the run has been started; the reports follow from the background. Hence the
    // wait for the forced done report, which is the last one of the run.
    ASSERT_TRUE(runs_.RunForceBackupVolumes());
    ASSERT_TRUE(WaitForSent("POST", "/services/force-backup/done")) << c.name;
    // The done report can arrive before the run has given its lock back. Without this wait the
    // next case could find the volume busy, and its forced backup would be passed over.
    WaitForRuns();
    EXPECT_EQ(Sent("POST", "/services/force-backup")[0].second,
              (json{{"backupUuids", {kVolumeUuid}}}));
    EXPECT_EQ(Sent("POST", "/services/force-backup/start")[0].second,
              (json{{"backupUuid", kVolumeUuid}}));
    EXPECT_EQ(Sent("PUT", "/services/backup/done").size(), c.backupDoneSent) << c.name;
    auto done = Sent("POST", "/services/force-backup/done")[0];
    EXPECT_EQ(done.first, "job-1") << c.name;
    // The case of a refused start leaves "error" out of its expected body, as the text goes on
    // with details of the failed request. The beginning is checked here and the field removed, so
    // that the rest can be compared whole.
    if (!c.done.contains("error") && !c.done["success"].get<bool>()) {
      EXPECT_TRUE(done.second.value("error", "").starts_with("failed to start backup")) << c.name;
      done.second.erase("error");
    }
    EXPECT_EQ(done.second, c.done) << c.name;
  }
}

TEST_F(VolumeRunsTest, ForcedRestoreGoesToThisInstancesReplicaAndWaitsWhileTheVolumeIsBusy) {
  auto service = WebService({Volume(kVolumeUuid, "data")});
  // The message's first replica is another instance's; this instance's replica registered the
  // volume.
  service.Replicas.resize(2);
  service.Replicas[0].ContainerId = "0a1b2c3d-web-elsewhere";
  service.Replicas[1].ContainerId = kReplica;
  Register(service);
  // A job id of its own, unlike the "job-1" of the other tests, shows that the report's header is
  // looked up by this instance's replica.
  ASSERT_TRUE(metadata::SetContainerJobId(kReplica, "job-of-replica"));
  fake_->Route(
      "POST", "/services/force-restore",
      fake::Reply::Json(json::array({ServiceRestore(kVolumeUuid, "web-data-0.tar.gz")}).dump()));

  {
    // Another run of the volume holds its lock: nothing runs and nothing is reported, so the
    // orchestrator lists the restore again.
    jobmanager::JobKey busy = runs_.TakeRunLock(kVolumeUuid);
    ASSERT_TRUE(runs_.RunForceRestoreVolumes({service}));
    EXPECT_TRUE(logs_.Contains("[Backup] Restore already in progress for volume " +
                               std::string(kVolumeUuid)));
  }
  // Nothing can be waited for when no report is expected. Once all runs have ended, a restore
  // started by mistake would have left its traces, so the two checks below mean something.
  WaitForRuns();
  EXPECT_TRUE(Sent("POST", "/services/force-restore/done").empty());
  EXPECT_TRUE(containers_.Runs().empty());

  // The same request with the lock free. The fake still lists the restore, so the difference in
  // outcome comes from the lock alone.
  ASSERT_TRUE(runs_.RunForceRestoreVolumes({service}));
  ASSERT_TRUE(WaitForSent("POST", "/services/force-restore/done"));
  const auto done = Sent("POST", "/services/force-restore/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, "job-of-replica");
  EXPECT_EQ(done[0].second,
            (json{{"backupUuid", kVolumeUuid}, {"serviceUuid", "svc-1"}, {"success", true}}));
  // A service restore runs in a container of its own, named after the service and the volume, with
  // the replica as its main container. The listed archive and force=true come from the forced
  // restore.
  EXPECT_EQ(containers_.Runs(),
            std::vector<std::string>{"restore archive=web-data-0.tar.gz force=true "
                                     "1a2b3c4d-web-restore-5e6f7a8b in 0a1b2c3d-web-1"});
}

TEST_F(VolumeRunsTest, ForcedRestoreOfAVolumeWithoutReplicaHereIsSkipped) {
  auto service = WebService({Volume(kVolumeUuid, "data")});
  fake_->Route("POST", "/services/force-restore",
               fake::Reply::Json(json::array({ServiceRestore(kOtherVolume, "x"),
                                              ServiceRestore(kThirdVolume, "y")})
                                     .dump()));
  // An entry for a volume of no service of the message, and one whose volume's entry left.
  Register(WebService({Volume(kOtherVolume, "gone"), Volume(kThirdVolume, "other")}));
  // Both listed volumes have entries, but the service passed in holds just kVolumeUuid, so neither
  // can be matched to a service. The call still succeeds: a restore that has no place here is
  // skipped and not reported as failed.
  ASSERT_TRUE(runs_.RunForceRestoreVolumes({service}));
  EXPECT_TRUE(logs_.Contains("[Backup] Failed to find volume for backup " +
                             std::string(kOtherVolume) + ": volume not found in any service"));
  WaitForRuns();
  EXPECT_TRUE(containers_.Runs().empty());
  EXPECT_TRUE(Sent("POST", "/services/force-restore/done").empty());
}

TEST_F(VolumeRunsTest, TwoRunsOfOneVolumeNeverOverlap) {
  const auto service = WebService({Volume(kVolumeUuid, "data")});
  Register(service);
  ASSERT_TRUE(metadata::SetContainerJobId(kReplica, "job-1"));
  fake_->Route("POST", "/services/force-backup",
               fake::Reply::Json(json{{"backupUuids", {kVolumeUuid}}}.dump()));
  fake_->Route("POST", "/services/force-restore",
               fake::Reply::Json(json::array({ServiceRestore(kVolumeUuid, "a")}).dump()));

  // A forced backup is held inside its container.
  containers_.Close();
  ASSERT_TRUE(runs_.RunForceBackupVolumes());
  // The forced backup must be inside its container, and so hold the lock, before the others are
  // asked for. Otherwise one of them could take the lock first.
  ASSERT_TRUE(containers_.WaitForRunning(1));

  // Every other run of the volume finds it busy and runs nothing.
  const VolumeBackupList entry = getVolumeBackupList(kVolumeUuid);
  // Returns at once although the gate is closed, because it gives up at the lock and does not
  // reach the containers. If it did reach them, it would be held in this thread.
  runs_.runVolumeBackupContainer(entry);
  EXPECT_TRUE(
      logs_.Contains("[Backup] Backup already in progress for volume " + std::string(kVolumeUuid)));
  ASSERT_TRUE(runs_.RunForceBackupVolumes());
  EXPECT_TRUE(logs_.Contains("[Backup] Force backup already in progress for backup " +
                             std::string(kVolumeUuid)));
  ASSERT_TRUE(runs_.RunForceRestoreVolumes({service}));
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = kReplica;
  EXPECT_TRUE(runs_.RunRestoreVolumePretasks(service, replica));  // a busy volume counts as done

  containers_.Open();
  ASSERT_TRUE(WaitForSent("POST", "/services/force-backup/done"));
  WaitForRuns();
  // MostAtOnce() rules out an overlap, and the single run below rules out that the refused runs
  // were queued and carried out after the gate opened. The report counts show that they also
  // announced nothing.
  EXPECT_EQ(containers_.MostAtOnce(), 1u);
  EXPECT_EQ(containers_.Runs().size(), 1u);
  EXPECT_EQ(Sent("POST", "/services/force-backup/start").size(), 1u);
  EXPECT_EQ(Sent("PUT", "/services/backup/start").size(), 1u);
  EXPECT_TRUE(Sent("POST", "/services/force-restore/done").empty());
}

TEST_F(VolumeRunsTest, RestoreBeforeAStartStopsAtTheFirstFailure) {
  auto service = WebService({Volume(kVolumeUuid, "first"), Volume(kOtherVolume, "second"),
                             Volume(kThirdVolume, "third")});
  service.Volumes.push_back(Volume("8b9c0d1e-0000-4000-8000-000000000006", "unscheduled"));
  service.Volumes.back().BackupConfiguration.CronPeriod.clear();
  // Moves the last volume to the front, giving unscheduled, first, second, third. The volume
  // without an entry is thus met before the failing one, which shows that the restore goes on past
  // it.
  std::rotate(service.Volumes.begin(), service.Volumes.end() - 1, service.Volumes.end());
  Register(service);
  containers_.failingRestores = {"second"};
  openapi::ListServiceResponseReplica replica;
  // Differs from kReplica, under which the volumes were registered. The expected runs end in
  // "web-2", so the restore takes the replica that is about to start and not the one in the entry.
  replica.ContainerId = "0a1b2c3d-web-2";  // a new replica

  auto restored = runs_.RunRestoreVolumePretasks(service, replica);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "container failed with exit code 1");
  // The unscheduled volume has no entry and counts as restored; the third is never run.
  EXPECT_EQ(containers_.Runs(),
            (std::vector<std::string>{
                "restore archive= force=false 1a2b3c4d-web-restore-5e6f7a8b in 0a1b2c3d-web-2",
                "restore archive= force=false 1a2b3c4d-web-restore-6f7a8b9c in 0a1b2c3d-web-2"}));
  EXPECT_TRUE(containers_.Infos()[0].PersistentSharedVolumeUuid.empty());
}

// The instance pool's persistent shared volumes.

openapi::InstancePoolPersistentVolumeBackupSchema PoolVolume(const std::string& uuid,
                                                             const std::string& name,
                                                             bool scheduled) {
  openapi::InstancePoolPersistentVolumeBackupSchema volume;
  volume.Uuid = uuid;
  volume.Name = name;
  volume.BackupConfiguration = Scheduled();
  // An empty period means no schedule: the pool still lists the volume and it gets a directory,
  // but no entry in the volume list.
  if (!scheduled) volume.BackupConfiguration.CronPeriod.clear();
  return volume;
}

// Of the backup configuration only the cron period is taken from the volumes; the format is fixed
// and the remaining fields are empty. The environment uuid matters to the tests, as its first
// eight characters begin the names of the pool's restore containers.
json PoolAnswer(const std::vector<openapi::InstancePoolPersistentVolumeBackupSchema>& volumes) {
  json list = json::array();
  for (const auto& volume : volumes) {
    list.push_back({{"uuid", volume.Uuid},
                    {"name", volume.Name},
                    {"backupConfiguration",
                     {{"s3Region", ""},
                      {"s3Endpoint", ""},
                      {"s3AccessKey", ""},
                      {"s3SecretKeyUuid", ""},
                      {"s3BucketName", ""},
                      {"compressionFormat", "targz"},
                      {"cronPeriod", volume.BackupConfiguration.CronPeriod}}}});
  }
  return {{"persistentSharedVolumes", list},
          {"instancePoolUuid", "pool-1"},
          {"environmentUuid", "1a2b3c4d-0000-4000-8000-000000000001"},
          {"environmentGroupUuid", "group-1"},
          {"workspaceUuid", "ws-1"}};
}

// The data directory of a pool volume on the host. The refresh is expected to create it, and a
// backup to use it as the volume's host path.
std::string PoolDirectory(const std::string& uuid) {
  return docker::hostPersistentSharedVolumesPathPrefix() + "/" + uuid + "/data";
}

TEST_F(VolumeRunsTest, PersistentSharedVolumeRefresh) {
  // An empty pool touches no directory and registers nothing.
  fake_->Route("GET", "/instances/persistent-shared-volumes",
               fake::Reply::Json(PoolAnswer({}).dump()));
  pool_.UpdatePersistentSharedVolumes();
  EXPECT_FALSE(std::filesystem::exists(docker::hostPersistentSharedVolumesPathPrefix()));
  EXPECT_FALSE(logs_.Contains("persistent shared volumes"));

  fake_->Route("GET", "/instances/persistent-shared-volumes",
               fake::Reply::Json(PoolAnswer({PoolVolume(kVolumeUuid, "scheduled", true),
                                             PoolVolume(kOtherVolume, "plain", false),
                                             PoolVolume(kThirdVolume, "plain-too", false),
                                             PoolVolume("../../etc", "escape", true)})
                                     .dump()));
  // The second refresh brings four volumes: one scheduled, two without a schedule and one whose
  // uuid is a path. They are expected to give three directories and one entry.
  ClearDesiredBackupHashes();
  pool_.UpdatePersistentSharedVolumes();
  client_->CleanupAndUpdateCronVolumeBackups();
  // The count is of the volumes received, so it includes the one whose uuid is then refused.
  EXPECT_TRUE(logs_.Contains("[SSE] Received 4 persistent shared volumes"));
  for (const char* uuid : {kVolumeUuid, kOtherVolume, kThirdVolume}) {
    EXPECT_TRUE(std::filesystem::is_directory(PoolDirectory(uuid))) << uuid;
  }
  // The uuid that is no uuid names no directory.
  EXPECT_TRUE(logs_.Contains("invalid persistent shared volume uuid \"../../etc\""));
  // The path is built as it would be if the uuid were joined to the prefix unchecked, which would
  // lead out of the volumes directory.
  EXPECT_FALSE(
      std::filesystem::exists(docker::hostPersistentSharedVolumesPathPrefix() + "/../../etc"));
  const auto entries = VolumeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second.VolumeDetail.Uuid, kVolumeUuid);
  EXPECT_EQ(entries.begin()->second.ResourceUuid, "pool-1");
  const auto request = Sent("GET", "/instances/persistent-shared-volumes");
  // A pool belongs to no service job, so its requests carry no job id.
  EXPECT_EQ(request[0].first, "<none>");
}

TEST_F(VolumeRunsTest, PoolForcedBackupReportsItsBackup) {
  fake_->Route("GET", "/instances/persistent-shared-volumes",
               fake::Reply::Json(PoolAnswer({PoolVolume(kVolumeUuid, "shared", true)}).dump()));
  ClearDesiredBackupHashes();
  pool_.UpdatePersistentSharedVolumes();
  client_->CleanupAndUpdateCronVolumeBackups();
  fake_->Route("GET", "/instances/force-backup",
               fake::Reply::Json(json{{"backupUuids", {kVolumeUuid}}}.dump()));
  containers_.output = Fail(Error("container failed with exit code 1"));

  ASSERT_TRUE(pool_.RunInstanceForceBackupVolumes());
  ASSERT_TRUE(WaitForSent("POST", "/instances/force-backup/done"));
  WaitForRuns();
  EXPECT_EQ(Sent("POST", "/instances/force-backup/start").size(), 1u);
  // The pool's reports name the pool and the volume as "instancePoolUuid" and "uuid", where those
  // of a service use "serviceUuid" and "backupUuid".
  EXPECT_EQ(Sent("PUT", "/instances/backup/start")[0].second,
            (json{{"instancePoolUuid", "pool-1"}, {"uuid", kVolumeUuid}}));
  EXPECT_EQ(Sent("PUT", "/instances/backup/done")[0].second,
            (json{{"uuid", kVolumeUuid},
                  {"backupHistoryUuid", "hist-2"},
                  {"success", false},
                  {"error", "container failed with exit code 1"}}));
  // The failure is the backup's own done report's to carry.
  EXPECT_EQ(Sent("POST", "/instances/force-backup/done")[0].second,
            (json{{"backupUuid", kVolumeUuid}, {"success", true}}));
  const auto info = containers_.Infos().at(0);
  // There is no replica to attach to, so the main container is named after the instance:
  // "instance-" and the first eight characters of its uuid.
  EXPECT_EQ(info.MainContainerId, "instance-9c8d7e6f");
  EXPECT_EQ(info.Volume->FullHostPath, PoolDirectory(kVolumeUuid));
  EXPECT_EQ(info.Volume->Path, "/data");

  // A backup that a refused start stops before its own done report: the forced one carries it.
  Mark();
  // Only the start reply changes. The volume's entry and the forced backup's list stay as they
  // were, so the different outcome comes from the refused start.
  fake_->Route("PUT", "/instances/backup/start", fake::Reply::Status("500 Internal Server Error"));
  ASSERT_TRUE(pool_.RunInstanceForceBackupVolumes());
  ASSERT_TRUE(WaitForSent("POST", "/instances/force-backup/done"));
  WaitForRuns();
  EXPECT_TRUE(Sent("PUT", "/instances/backup/done").empty());
  const json refused = Sent("POST", "/instances/force-backup/done")[0].second;
  EXPECT_EQ(refused["success"], false) << refused;
  EXPECT_TRUE(refused.value("error", "").starts_with("failed to start instance backup: "))
      << refused;
}

TEST_F(VolumeRunsTest, PoolForcedRestores) {
  // The pool has a scheduled volume (an entry) and an unscheduled one (no entry).
  fake_->Route("GET", "/instances/persistent-shared-volumes",
               fake::Reply::Json(PoolAnswer({PoolVolume(kVolumeUuid, "scheduled", true),
                                             PoolVolume(kOtherVolume, "unscheduled", false)})
                                     .dump()));
  ClearDesiredBackupHashes();
  pool_.UpdatePersistentSharedVolumes();
  client_->CleanupAndUpdateCronVolumeBackups();
  // A pool restore names its volume in "backupUuid", whereas ServiceRestore() uses "uuid" for it.
  auto restore = [](const std::string& uuid, const std::string& archive) {
    return json{{"status", "PENDING"},
                {"instancePoolUuid", "pool-1"},
                {"backupUuid", uuid},
                {"archiveName", archive},
                {"startedBy", json::object()}};
  };
  fake_->Route("POST", "/instances/force-restore",
               fake::Reply::Json(
                   json::array({restore(kVolumeUuid, "a.tar.gz"), restore(kOtherVolume, "b.tar.gz"),
                                restore(kThirdVolume, "c.tar.gz")})
                       .dump()));
  ASSERT_TRUE(pool_.RunInstanceForceRestoreVolumes());
  // All three restores report, also the one that finds no volume and runs no container, so three
  // reports stand beside two runs.
  ASSERT_TRUE(WaitForSent("POST", "/instances/force-restore/done", 3));
  WaitForRuns();
  std::vector<json> done;
  for (const auto& [jobId, body] : Sent("POST", "/instances/force-restore/done")) {
    EXPECT_EQ(jobId, "<none>");
    done.push_back(body);
  }
  // The order in which the restores end is not fixed. Sorted by uuid they come as 5e6f7a8b,
  // 6f7a8b9c and 7a8b9c0d, the order of the expected list.
  std::sort(done.begin(), done.end(), [](const json& a, const json& b) {
    return a["backupUuid"].get<std::string>() < b["backupUuid"].get<std::string>();
  });
  // The unscheduled volume has no entry and is restored all the same: it is enough that the pool
  // lists it. The third uuid is not in the pool, which is reported as a failure so that the
  // restore does not stay open.
  EXPECT_EQ(done, (std::vector<json>{{{"backupUuid", kVolumeUuid}, {"success", true}},
                                     {{"backupUuid", kOtherVolume}, {"success", true}},
                                     {{"backupUuid", kThirdVolume},
                                      {"success", false},
                                      {"error", "persistent shared volume not found"}}}));
  auto runs = containers_.Runs();
  std::sort(runs.begin(), runs.end());
  // The container and its main container are the same here, as a pool restore belongs to no
  // replica. The name joins the first eight characters of the environment, instance and volume
  // uuids: 1a2b3c4d, 9c8d7e6f and 5e6f7a8b for the first.
  EXPECT_EQ(runs,
            (std::vector<std::string>{
                "restore archive=a.tar.gz force=true 1a2b3c4d-instance-9c8d7e6f-restore-5e6f7a8b "
                "in 1a2b3c4d-instance-9c8d7e6f-restore-5e6f7a8b",
                "restore archive=b.tar.gz force=true 1a2b3c4d-instance-9c8d7e6f-restore-6f7a8b9c "
                "in 1a2b3c4d-instance-9c8d7e6f-restore-6f7a8b9c"}));

  // A volume busy with another run: no report, so it is listed again.
  Mark();
  {
    // The lock is shared between service and pool runs: the key is taken from runs_, and the
    // pool's restore finds the volume busy.
    jobmanager::JobKey busy = runs_.TakeRunLock(kVolumeUuid);
    fake_->Route("POST", "/instances/force-restore",
                 fake::Reply::Json(json::array({restore(kVolumeUuid, "a.tar.gz")}).dump()));
    // A busy volume does not make the call fail; its restore is left out of this round.
    ASSERT_TRUE(pool_.RunInstanceForceRestoreVolumes());
  }
  WaitForRuns();
  EXPECT_TRUE(Sent("POST", "/instances/force-restore/done").empty());
}

TEST_F(VolumeRunsTest, RestoreAtStartRestoresEveryPoolVolumeUnforced) {
  fake_->Route("GET", "/instances/persistent-shared-volumes",
               fake::Reply::Json(PoolAnswer({PoolVolume(kVolumeUuid, "scheduled", true),
                                             PoolVolume(kOtherVolume, "unscheduled", false)})
                                     .dump()));
  // Called without a refresh or a registration before it, so the run has to fetch the pool's
  // volumes itself.
  pool_.RunInstanceRestoreVolumeOnStart();
  WaitForRuns();
  auto runs = containers_.Runs();
  std::sort(runs.begin(), runs.end());
  // An empty archive name and force=false set a restore at start apart from a forced one. Both
  // volumes are restored, whether scheduled or not.
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "restore archive= force=false 1a2b3c4d-instance-9c8d7e6f-restore-5e6f7a8b "
                      "in 1a2b3c4d-instance-9c8d7e6f-restore-5e6f7a8b",
                      "restore archive= force=false 1a2b3c4d-instance-9c8d7e6f-restore-6f7a8b9c "
                      "in 1a2b3c4d-instance-9c8d7e6f-restore-6f7a8b9c"}));
  EXPECT_TRUE(VolumeEntries().empty());  // the entries live for the run only
  // No forced restore was asked for, so there is none to report as done.
  EXPECT_TRUE(Sent("POST", "/instances/force-restore/done").empty());
}

}  // namespace
}  // namespace kestovan::backup
