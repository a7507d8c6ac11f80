// Volume runs for real: the stand-in backup image on the engine against the test object store,
// with the real orchestrator client reporting to the fake orchestrator. A volume is backed up,
// wiped and restored, restored into a new replica before it starts, and the instance pool's
// volume is restored at start; a clean-up that runs while a pool backup runs leaves it alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/backup/backupfunctions/containers.hpp"
#include "internal/backup/instance_pool_runs.hpp"
#include "internal/backup/lists.hpp"
#include "internal/backup/volume_runs.hpp"
#include "internal/base/file_io.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/backup/service_fixture.hpp"
#include "tests/support/backup/stand_in_image_test.hpp"
#include "tests/support/backup/volume_report_routes.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/engine/scoped_engine.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::backup {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using test_support::ReadFile;

using test_support::WaitUntil;

// Wires a real VolumeRuns to the engine and to a fake orchestrator on a local address. The runs
// report through the facade clients, and the tests then read the recorded requests and the volume
// directories to see what happened.
class VolumeRunsEngineTest : public testing::StandInImageTest {
 protected:
  // A fatal failure or a skip in the base only leaves the base's own SetUp, so it is tested here
  // before anything builds on that state.
  void SetUp() override {
    StandInImageTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    orchestrator::SetInstanceUuid(InstanceUuid());
    orchestrator::SetJWT("token-1");
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    orchestrator::SetOrchestratorUrl(fake_->Url());
    // Answers the store key lookup. "secret-1" has to match S3SecretKeyUuid in Configuration;
    // otherwise the lookup finds no key for the store.
    fake_->Route("POST", "/secrets",
                 fake::Reply::Json(json{
                     {"decryptedSecrets", {{"secret-1", {{"secretAccessKey", store_.secret_key}}}}}}
                                       .dump()));
    testing::RouteVolumeReports(*fake_);
    // The entry lists and the backup hashes are process-wide, so they are cleared before and after
    // each test to keep one test's volumes out of the next.
    ResetLists();
    ClearDesiredBackupHashes();
  }
  // Spawned runs still use the lists, the fake and the engine, so they are waited for first. The
  // bucket is empty if the setup ended early, and then there is nothing to purge.
  void TearDown() override {
    jobs_.WaitUntilEmpty();
    ResetLists();
    ClearDesiredBackupHashes();
    if (!store_.bucket.empty()) Rclone({"purge", RemoteDir()});
    StandInImageTest::TearDown();
  }

  // The instance uuid carries the run's token, so the pool runs' network ("instance-<token>")
  // is this run's own.
  std::string InstanceUuid() const { return run_.token() + "-0000-4000-8000-000000000005"; }
  // The environment uuid carries the run's token, so the one-shot containers' names do.
  std::string EnvironmentUuid() const { return run_.token() + "-0000-4000-8000-000000000001"; }

  // The endpoint is a parameter so that a test can point the same configuration at a store that
  // never answers. S3Path and RemoteDir together form the directory that RemoteDir() reads and
  // purges, so change them together.
  openapi::BackupConfiguration Configuration(const std::string& endpoint) const {
    openapi::BackupConfiguration configuration;
    configuration.CronPeriod = "0 2 * * *";
    configuration.CompressionFormat = "targz";
    configuration.RemoteDir = run_.token();
    configuration.S3Region = "us-east-1";
    configuration.S3Endpoint = endpoint;
    configuration.S3AccessKey = store_.access_key;
    configuration.S3SecretKeyUuid = "secret-1";
    configuration.S3BucketName = store_.bucket;
    configuration.S3Path = "volume-runs-test";
    configuration.BackupRetentionDays = 3;
    return configuration;
  }

  // The volume name "data" counts: it is the directory under the replica's volumes and, after the
  // service id "web", the second part of the archive name.
  openapi::ListServicesResponseService VolumeService() const {
    auto service = Service();
    service.EnvironmentUuid = EnvironmentUuid();
    openapi::ServiceVolumeSchema volume;
    volume.ServiceVolumeUuid = kVolumeUuid;
    volume.Name = "data";
    volume.Path = "/var/lib/data";
    volume.BackupConfiguration = Configuration(store_.container_endpoint);
    service.Volumes = {volume};
    return service;
  }

  // The archives' directory in the store, through rclone on this host.
  std::string RemoteDir() const {
    // The last part is this run's token, so the purge in TearDown removes only the archives of
    // this run.
    return "check:" + store_.bucket + "/volume-runs-test/" + run_.token();
  }

  // What a failed one-shot container wrote, for the failure message.
  static std::string ContainerLogs(const std::string& name) {
    const auto logs = harness::Docker({"logs", name});
    return "\n" + name + ": " + logs.out + logs.err;
  }

  // Matches method and path exactly. The result is empty if no such request came, so the tests
  // check the size before they index into it.
  std::vector<json> Bodies(const std::string& method, const std::string& path) const {
    std::vector<json> bodies;
    for (const auto& request : fake_->Requests()) {
      if (request.method == method && request.Path() == path) {
        bodies.push_back(json::parse(request.body));
      }
    }
    return bodies;
  }

  // The order of these members matters: they are destroyed from the bottom up, so `runs_` goes
  // before the clients, the containers and the job manager it holds references to.
  std::unique_ptr<fake::FakeOrchestrator> fake_;
  FacadeOrchestratorClient backupOrchestrator_;
  FacadeVolumeReports reports_;
  std::unique_ptr<EngineVolumeContainers> containers_;
  jobmanager::Manager jobs_;
  std::unique_ptr<VolumeRuns> runs_;

  // Built on first use, because it needs the engine client that the base fixture provides. There
  // is no lock around it, so the first call must not come from two threads at once.
  VolumeRuns& Runs() {
    if (!runs_) {
      containers_ = std::make_unique<EngineVolumeContainers>(*client_);
      runs_ = std::make_unique<VolumeRuns>(backupOrchestrator_, reports_, *containers_, jobs_);
    }
    return *runs_;
  }
};

// One archive is carried through the whole test: a backup makes it, a forced restore brings it
// back into the same replica, and a restore before a start puts it into another one. Each part
// relies on the state the one before it left.
TEST_F(VolumeRunsEngineTest, BackUpWipeRestoreAndRestoreIntoANewReplica) {
  const std::string replica = Main("vol");
  const auto service = VolumeService();
  // Registers the entry that ties the volume to this replica. Without it the backup has no volume
  // to read and the forced restore is skipped.
  AddServiceVolumes(service, replica, service.Volumes);
  const std::filesystem::path volume = VolumeDir(replica) / "data";
  std::filesystem::create_directories(volume / "sub");
  // The temporary stream is closed at the end of the statement, so the data is on disk before the
  // backup reads it.
  std::ofstream(volume / "sub" / "file.txt") << "precious data\n";

  // The scheduled backup stores an archive and reports its start and its end.
  Runs().runVolumeBackupContainer(getVolumeBackupList(kVolumeUuid));
  const auto started = Bodies("PUT", "/services/backup/start");
  ASSERT_EQ(started.size(), 1u);
  // Compares the whole body, so an added or missing field fails the test too.
  EXPECT_EQ(started[0], (json{{"from", "volume"},
                              {"serviceUuid", service.ServiceUuid},
                              {"backupUuid", kVolumeUuid}}));
  const auto done = Bodies("PUT", "/services/backup/done");
  ASSERT_EQ(done.size(), 1u);
  // Stops the test here, since all later steps need the archive. The container's log is added
  // because the report alone seldom shows why the image failed.
  ASSERT_EQ(done[0]["success"], true)
      << done[0] << ContainerLogs(getVolumeBackupList(kVolumeUuid).ContainerId);
  const std::string archive = done[0].value("backupName", "");
  EXPECT_TRUE(archive.starts_with("web-data-")) << done[0];
  const auto listed = Rclone({"lsl", RemoteDir()});
  EXPECT_NE(listed.out.find(archive), std::string::npos) << listed.out << listed.err;
  // The reported size has to stand in the listing with a space on both sides, so that 512 is not
  // found inside 15120. It is read as an integer first, because the report holds it as a float and
  // the text could otherwise differ.
  EXPECT_NE(listed.out.find(" " + std::to_string(done[0]["backupSizeBytes"].get<int64_t>()) + " "),
            std::string::npos)
      << listed.out << done[0];

  // Wiped, then restored by a forced restore of that archive.
  std::filesystem::remove_all(volume);
  // The directory is made again but left empty, so the file found later can only have come from
  // the archive.
  std::filesystem::create_directories(volume);
  // The forced restore reads this job id once its container has ended. Without it no done report
  // is sent, and the check below fails.
  ASSERT_TRUE(metadata::SetContainerJobId(replica, "job-of-replica"));
  fake_->Route("POST", "/services/force-restore",
               fake::Reply::Json(json::array({{{"status", "PENDING"},
                                               {"serviceUuid", service.ServiceUuid},
                                               {"serviceId", "web"},
                                               {"workspaceUuid", "ws-1"},
                                               {"environmentUuid", service.EnvironmentUuid},
                                               {"uuid", kVolumeUuid},
                                               {"archiveName", archive}}})
                                     .dump()));
  ASSERT_TRUE(Runs().RunForceRestoreVolumes({service}));
  // The run reports before it gives the volume back: the next restore would find it busy.
  jobs_.WaitUntilEmpty();
  // Has to be an ASSERT: the next statement takes the first element, which an empty vector does
  // not have.
  ASSERT_FALSE(Bodies("POST", "/services/force-restore/done").empty());
  EXPECT_EQ(
      Bodies("POST", "/services/force-restore/done")[0],
      (json{{"backupUuid", kVolumeUuid}, {"serviceUuid", service.ServiceUuid}, {"success", true}}));
  EXPECT_EQ(ReadFile(volume / "sub" / "file.txt"), "precious data\n");

  // A new replica's volume is restored before its container exists.
  openapi::ListServiceResponseReplica fresh;
  // Only an id; no container is made for it, as the Inspect check below confirms. The entry still
  // names the first replica, so the file in the new directory shows that the target comes from the
  // argument.
  fresh.ContainerId = Main("fresh");
  auto restored = Runs().RunRestoreVolumePretasks(service, fresh);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(Inspect(fresh.ContainerId).is_null());
  EXPECT_EQ(ReadFile(VolumeDir(fresh.ContainerId) / "data" / "sub" / "file.txt"),
            "precious data\n");
}

// The volume is described twice: `shared` is for the direct backup, and the routed JSON is what
// the restore at start receives. Both must name the same uuid, remote directory and store, or the
// restore would look for the archive elsewhere.
TEST_F(VolumeRunsEngineTest, PersistentSharedVolumeIsRestoredAtStart) {
  openapi::InstancePoolPersistentVolumeBackupSchema shared;
  shared.Uuid = kVolumeUuid;
  shared.Name = "shared";
  shared.BackupConfiguration = Configuration(store_.container_endpoint);
  shared.BackupConfiguration.CronPeriod.clear();  // restored at start all the same
  openapi::ListPersistentSharedVolumesResponse pool;
  pool.PersistentSharedVolumes = {shared};
  pool.InstancePoolUuid = "pool-" + run_.token();
  pool.EnvironmentUuid = EnvironmentUuid();
  pool.WorkspaceUuid = "ws-1";
  fake_->Route("GET", "/instances/persistent-shared-volumes",
               fake::Reply::Json(json{
                   {"persistentSharedVolumes",
                    {{{"uuid", kVolumeUuid},
                      {"name", "shared"},
                      {"backupConfiguration",
                       {{"compressionFormat", "targz"},
                        {"remoteDir", run_.token()},
                        {"s3Region", "us-east-1"},
                        {"s3Endpoint", store_.container_endpoint},
                        {"s3AccessKey", store_.access_key},
                        {"s3SecretKeyUuid", "secret-1"},
                        {"s3BucketName", store_.bucket},
                        {"s3Path", "volume-runs-test"}}}}}},
                   {"instancePoolUuid", pool.InstancePoolUuid},
                   {"environmentUuid", pool.EnvironmentUuid},
                   {"environmentGroupUuid", "group-1"},
                   {"workspaceUuid",
                    "ws-1"}}.dump()));
  // Builds the entry without registering it in the lists; it goes straight to BackUpWithLockHeld.
  auto entry = InstancePoolRuns::EntryOf(pool, shared);
  ASSERT_TRUE(entry);
  const std::filesystem::path directory = entry->VolumeDetail.FullHostPath;
  EXPECT_EQ(directory.string(),
            docker::hostPersistentSharedVolumesPathPrefix() + "/" + kVolumeUuid + "/data");
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "notes.txt") << "shared across the pool\n";

  // Backed up as a pool volume, then wiped.
  ASSERT_TRUE(Runs().BackUpWithLockHeld(*entry));
  // The report arrives on the pool's path, not on the services' one, which shows that the entry
  // was taken for a pool volume.
  const auto done = Bodies("PUT", "/instances/backup/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["success"], true) << done[0];
  // A fresh host: no services message has made the volume's directory yet.
  std::filesystem::remove_all(directory.parent_path());

  InstancePoolRuns poolRuns(reports_, Runs(), InstanceUuid());
  poolRuns.RunInstanceRestoreVolumeOnStart();
  jobs_.WaitUntilEmpty();
  EXPECT_EQ(ReadFile(directory / "notes.txt"), "shared across the pool\n");
  // A restore at start is no forced restore, so nothing may be reported as one.
  EXPECT_TRUE(Bodies("POST", "/instances/force-restore/done").empty());
  // The object store's key was asked for with the pool's secret type.
  bool poolSecret = false;
  // Each /secrets request overwrites the flag, so the last one decides. That is the lookup of the
  // restore, which comes after the one of the backup.
  for (const auto& request : fake_->Requests()) {
    if (request.Path() == "/secrets") {
      poolSecret =
          json::parse(request.body).value("secretType", "") == "instancePoolPersistentVolumeBackup";
    }
  }
  EXPECT_TRUE(poolSecret);
}

// Holds a backup open against a silent store, runs the clean-up and checks that the container
// survived. In the end the container is killed, so the failure path of a pool backup is covered as
// well.
TEST_F(VolumeRunsEngineTest, CleanUpDuringAPoolBackupLeavesItRunning) {
  // A store that accepts connections and never answers keeps the backup running.
  const std::string bridge = BridgeAddress();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Owns the socket from here on, so it is closed even when one of the assertions below leaves the
  // test early.
  UniqueFd owned(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, bridge.c_str(), &address.sin_addr), 1);
  // The port is still zero in the zeroed address, so the kernel picks a free one; getsockname
  // below reads back which. The bridge address is used because the container has to reach the
  // listener on the host.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections up to the backlog without an accept call. The client thus
  // connects, sends its request and waits for an answer that never comes.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string hungStore = "http://" + bridge + ":" + std::to_string(ntohs(address.sin_port));

  openapi::InstancePoolPersistentVolumeBackupSchema shared;
  shared.Uuid = kVolumeUuid;
  shared.Name = "shared";
  shared.BackupConfiguration = Configuration(hungStore);
  openapi::ListPersistentSharedVolumesResponse pool;
  pool.InstancePoolUuid = "pool-" + run_.token();
  pool.EnvironmentUuid = EnvironmentUuid();
  pool.WorkspaceUuid = "ws-1";
  auto entry = InstancePoolRuns::EntryOf(pool, shared);
  ASSERT_TRUE(entry);
  std::filesystem::create_directories(entry->VolumeDetail.FullHostPath);
  std::ofstream(std::filesystem::path(entry->VolumeDetail.FullHostPath) / "f") << "x";

  // The call blocks until the container ends, so it needs a thread of its own. It is also the
  // first call of Runs() in this test, and no other thread makes one.
  std::thread backup([&] { (void)Runs().BackUpWithLockHeld(*entry); });
  // The clean-up proves something only if the container is already there, so the test waits until
  // it runs.
  ASSERT_TRUE(WaitUntil([&] { return harness::ContainerRunning(entry->ContainerId); }));

  // The clean-up of a services message, on an engine view of this run's containers only: the
  // backup container's main container is the instance id, which no replica expects.
  auto scoped = harness::ScopedEngine::Start((root_ / "engine.sock").string(), run_.token());
  ASSERT_TRUE(scoped) << scoped.error().message();
  const char* previous = getenv("DOCKER_HOST");
  // Copied into a string at once, as the setenv below may invalidate the pointer that getenv
  // returned.
  const std::string previousHost = previous ? previous : "";
  // Set only while the client is built, then put back or removed, so that code reading the
  // variable later finds the usual engine again.
  setenv("DOCKER_HOST", (*scoped)->Host().c_str(), 1);
  auto engine = docker::EngineClient::FromEnvironment();
  if (previous) {
    setenv("DOCKER_HOST", previousHost.c_str(), 1);
  } else {
    unsetenv("DOCKER_HOST");
  }
  ASSERT_TRUE(engine.has_value());
  docker::Client cleaner(std::shared_ptr<docker::DockerCLIInterface>(std::move(*engine)), nullptr,
                         EngineCoreTest::orchestrator_);
  // No services are passed, so no replica is expected. Only the ids from GetBackupContainerIds can
  // keep the backup's container from being removed.
  cleaner.StopAndRemoveUnusedContainers({}, GetBackupContainerIds, jobs_);
  EXPECT_TRUE(harness::ContainerRunning(entry->ContainerId));

  // The store never answers, so the backup would not end by itself, and the join below needs it to
  // end.
  harness::Docker({"kill", entry->ContainerId});  // ends the run
  backup.join();
  const auto done = Bodies("PUT", "/instances/backup/done");
  ASSERT_EQ(done.size(), 1u);
  // A killed container must still lead to exactly one done report, and that one has to say
  // failure.
  EXPECT_EQ(done[0]["success"], false);
  (*scoped)->Stop();
}

}  // namespace
}  // namespace kestovan::backup
