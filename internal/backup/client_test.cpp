/*
 * Drives the backup client through services messages as an instance host would, with a fake clock,
 * a fake orchestrator and a temporary home directory. Message() plays one message: it clears the
 * desired keys, registers volumes and machines, then reconciles both lists. Tests compare the
 * resulting entries with the jobs held by the scheduler, the log lines and the firings recorded by
 * Firings. The lists are process-wide, so the fixture resets them before and after each test, and
 * cron ids are predictable because each new client starts with new schedulers.
 */
#include "internal/backup/client.hpp"

#include <date/date.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "internal/orchestrator/identity.hpp"
#include "tests/support/backup/rclone_test_support.hpp"
#include "tests/support/backup/service_fixture.hpp"
#include "tests/support/fake_clock/fake_clock.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::backup {
namespace {

using namespace std::chrono_literals;
using servicecron::TimePoint;

constexpr char kMachine[] = "7c7c7c7c-0000-4000-8000-000000000003";

// Times fall in January 2026, when Paris is one hour ahead of UTC: Utc(10, 1, 0) is 02:00 there,
// the moment the daily schedule is due.
TimePoint Utc(int day, int hour, int minute) {
  return date::sys_days{date::year{2026} / 1 / day} + std::chrono::hours{hour} +
         std::chrono::minutes{minute};
}

// The hour is read in the entry's time zone, Europe/Paris, and not in UTC.
openapi::BackupConfiguration DailyAtTwo() {
  openapi::BackupConfiguration configuration;
  configuration.CronPeriod = "0 2 * * *";
  configuration.CompressionFormat = "zstd";
  configuration.BackupCpuLimit = 500;
  configuration.BackupMemoryLimitMiB = 256;
  return configuration;
}

openapi::ServiceVolumeSchema Volume(openapi::BackupConfiguration configuration = DailyAtTwo()) {
  openapi::ServiceVolumeSchema volume;
  volume.ServiceVolumeUuid = kVolumeUuid;
  volume.Name = "data";
  volume.Path = "/var/lib/data";
  volume.BackupConfiguration = std::move(configuration);
  return volume;
}

// An empty period gives no entry. The secret uuid has to match the key in the fake orchestrator's
// reply, and the bucket "b" reappears in the remote path that the machine test checks. No remote
// path is set, so the default one applies.
openapi::BackupConfiguration MachineBackups(std::string full, std::string partial) {
  openapi::BackupConfiguration configuration;
  configuration.FullBackupCronPeriod = std::move(full);
  configuration.PartialBackupCronPeriod = std::move(partial);
  configuration.S3Endpoint = "http://127.0.0.1:1";
  configuration.S3BucketName = "b";
  configuration.S3SecretKeyUuid = "secret-1";
  configuration.BackupRetentionDays = 7;
  return configuration;
}

// The firings of the client's schedules, as the runs would see them.
class Firings {
 public:
  // The functions hold a pointer to this object, which therefore has to outlive the client's
  // schedulers. Volumes are recorded by backup container name, machines by cron expression, which
  // tells a full period from a partial one.
  Client::ScheduledRuns Runs() {
    return {[this](const VolumeBackupList& entry) { Add(entry.ContainerId); },
            [this](const MicrovmBackupList& entry) { Add(entry.CronExpression); }};
  }
  // The limit is 20 seconds of real time, independent of the fake clock. Firings that came before
  // the call count too, since the predicate looks at the total.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return names_.size() >= n; });
  }
  // Returns a copy, so the caller can inspect it while further firings arrive.
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;  // guarded by mu_
};

// The client is a member and is built before SetUp runs; its constructor stores what it is given
// and reads neither the home directory nor the orchestrator's address. It is declared after the
// clock, the firings and the orchestrator client that it refers to, so it is also destroyed before
// them.
class BackupClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    // The part before the first dash, 9c8d7e6f, shows up in the names of instance-pool entries.
    orchestrator::SetInstanceUuid("9c8d7e6f-0000-4000-8000-000000000005");
    auto started = fake::FakeOrchestrator::Start();
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    orchestrator::SetOrchestratorUrl(fake_->Url());
    // The default answer lets remotes be set up; a test replaces the route to make the secret
    // request fail.
    fake_->Route(
        "POST", "/secrets",
        fake::Reply::Json(R"({"decryptedSecrets":{"secret-1":{"secretAccessKey":"SK"}}})"));
    ResetLists();
    ClearDesiredBackupHashes();
  }
  void TearDown() override {
    client_.reset();  // stops the schedulers before the firings go
    ResetLists();
    ClearDesiredBackupHashes();
  }

  // One services message: every listed service with its volumes on container "web-1", and
  // its micro virtual machine when it has a configuration.
  void Message(const std::vector<openapi::ListServicesResponseService>& services,
               const std::optional<openapi::BackupConfiguration>& machine = std::nullopt) {
    // Without this step the keys of the previous message would stay desired, and a service missing
    // from the new message would keep its entries.
    ClearDesiredBackupHashes();
    for (const auto& service : services) {
      AddServiceVolumes(service, "web-1", service.Volumes);
      if (machine) client_->AddMicroVM(service, "web-1", *machine);
    }
    client_->CleanupAndUpdateCronVolumeBackups();
    client_->CleanupAndUpdateCronMicroVMBackups();
  }

  // Ids that the scheduler of the backup zone does not hold are skipped, so the size of the result
  // counts the live jobs among the ids asked for.
  std::vector<servicecron::EntryInfo> Scheduled(const std::vector<int64_t>& ids) {
    std::vector<servicecron::EntryInfo> entries;
    for (int64_t id : ids) {
      if (auto entry = client_->ScheduledEntry(kBackupTimezone, id)) entries.push_back(*entry);
    }
    return entries;
  }

  test_support::TempDir home_{"backup-client-test"};
  std::unique_ptr<fake::FakeOrchestrator> fake_;
  test_support::FakeClock clock_{Utc(10, 0, 0)};  // 01:00 in Paris
  Firings firings_;
  FacadeOrchestratorClient orchestrator_;
  std::unique_ptr<Client> client_ = std::make_unique<Client>(
      orchestrator_, Client::Options{.clock = &clock_, .runs = firings_.Runs()});
  test_support::LogCapture logs_;
};

TEST_F(BackupClientTest, VolumeEntryNamesLimitsAndSchedule) {
  Message({WebService({Volume()})});
  const auto entries = VolumeEntries();
  ASSERT_EQ(entries.size(), 1u);
  const VolumeBackupList& entry = entries.begin()->second;
  // The name joins the environment uuid up to its first dash, the service id, the purpose and the
  // volume uuid up to its first dash.
  EXPECT_EQ(entry.ContainerId, "1a2b3c4d-web-backup-5e6f7a8b");
  EXPECT_EQ(entry.RestoreContainerId, "1a2b3c4d-web-restore-5e6f7a8b");
  EXPECT_EQ(entry.MainContainerId, "web-1");
  EXPECT_EQ(entry.ResourceId, "web");
  EXPECT_EQ(entry.JobId, "job-1");
  EXPECT_EQ(entry.Timezone, "Europe/Paris");
  EXPECT_EQ(entry.CpuLimit, 500);
  EXPECT_EQ(entry.MemoryLimitMiB, 256);
  // The first job added to a new scheduler has id 1.
  EXPECT_EQ(entry.CronEntryId, 1);
  EXPECT_EQ(entry.VolumeDetail.FullHostPath, "");
  EXPECT_EQ(getVolumeBackupList(kVolumeUuid), entry);
  // A uuid without an entry gives a default-constructed one.
  EXPECT_EQ(getVolumeBackupList("other"), VolumeBackupList{});
  auto ids = GetBackupContainerIds();
  // Sorted so that the comparison does not depend on the order in which names are returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1a2b3c4d-web-backup-5e6f7a8b",
                                           "1a2b3c4d-web-restore-5e6f7a8b"}));
  EXPECT_EQ(logs_.CountContaining("[Backup] Register cron backup for web-1 and volume data"), 1u);

  // The firing runs on the entry as it was scheduled.
  ASSERT_TRUE(clock_.WaitForWaiter(0, Utc(10, 1, 0)));
  clock_.Set(Utc(10, 1, 0));
  ASSERT_TRUE(firings_.WaitFor(1));
  EXPECT_EQ(firings_.names()[0], "1a2b3c4d-web-backup-5e6f7a8b");
}

// Each case replays messages against one client and checks the single entry after every step. A
// changed compression format makes a new key, so the cron id goes from 1 to 2 and a second
// registration is logged. A new job id alone does not change a volume's key: the entry keeps
// "job-1", and of two replicas the first one registered supplies the job id.
TEST_F(BackupClientTest, MessageSequences) {
  openapi::BackupConfiguration targz = DailyAtTwo();
  targz.CompressionFormat = "targz";
  openapi::BackupConfiguration unscheduled = DailyAtTwo();
  unscheduled.CronPeriod.clear();

  struct Step {
    std::vector<openapi::ListServicesResponseService> services;
    std::string jobId;     // of the one entry, "" for none
    int64_t cronEntryId;   // of the one entry
    size_t registrations;  // "Register" lines so far
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  for (const Case& c : std::vector<Case>{
           {"unchanged volume keeps its entry and schedule",
            {{{WebService({Volume()})}, "job-1", 1, 1}, {{WebService({Volume()})}, "job-1", 1, 1}}},
           {"a changed configuration swaps the schedule in one pass",
            {{{WebService({Volume()})}, "job-1", 1, 1},
             {{WebService({Volume(targz)})}, "job-1", 2, 2}}},
           {"a redeployment keeps the entry with its old job id",
            {{{WebService({Volume()})}, "job-1", 1, 1},
             {{WebService({Volume()}, "job-2")}, "job-1", 1, 1}}},
           {"two replicas of a service share one entry",
            {{{WebService({Volume()}), WebService({Volume()}, "job-2")}, "job-1", 1, 1}}},
           {"no cron period: no entry, no names",
            {{{WebService({Volume(unscheduled)})}, "", 0, 0}}},
           {"a service no longer listed loses its entry",
            {{{WebService({Volume()})}, "job-1", 1, 1}, {{}, "", 0, 1}}},
       }) {
    SCOPED_TRACE(c.name);
    // A new client brings new schedulers, so the cron ids of every case start at 1.
    client_ = std::make_unique<Client>(orchestrator_,
                                       Client::Options{.clock = &clock_, .runs = firings_.Runs()});
    // Done after the client is replaced: an entry left over from the previous case would carry an
    // old cron id and be taken for scheduled.
    ResetLists();
    // A capture per case makes the registration count start from zero.
    test_support::LogCapture logs;
    for (const Step& step : c.steps) {
      Message(step.services);
      const auto entries = VolumeEntries();
      ASSERT_EQ(entries.size(), step.jobId.empty() ? 0u : 1u);
      if (!step.jobId.empty()) {
        EXPECT_EQ(entries.begin()->second.JobId, step.jobId);
        EXPECT_EQ(entries.begin()->second.CronEntryId, step.cronEntryId);
        // The scheduler holds exactly the live entry.
        EXPECT_EQ(Scheduled({1, 2}).size(), 1u);
      } else {
        // Both ids are asked for, so a job left behind by a removed or replaced entry would be
        // noticed.
        EXPECT_TRUE(Scheduled({1, 2}).empty());
        EXPECT_TRUE(GetBackupContainerIds().empty());
      }
      EXPECT_EQ(logs.CountContaining("[Backup] Register cron backup for"), step.registrations);
    }
  }
}

// Shows that dropping the list entry also removes the job from the scheduler, by moving the clock
// past the activation that had been planned.
TEST_F(BackupClientTest, RemovedServiceNeverFiresAgain) {
  Message({WebService({Volume()})});
  ASSERT_TRUE(clock_.WaitForWaiter(0, Utc(10, 1, 0)));
  // Read before the empty message, so that the wait below is met by a sleep that begins afterwards
  // and not by the one already seen.
  const size_t waits = clock_.WaitCount();
  Message({});
  EXPECT_TRUE(VolumeEntries().empty());
  // The scheduler, left without entries, sleeps without a deadline; moving the time past the
  // old activation wakes it to find nothing to run.
  ASSERT_TRUE(clock_.WaitForWaiter(waits, std::nullopt));
  clock_.Set(Utc(12, 1, 0));
  // Seeing the scheduler asleep again means it has handled the new time, so the empty firing list
  // is not merely an early look.
  ASSERT_TRUE(clock_.WaitForWaiter(waits + 1, std::nullopt));
  EXPECT_TRUE(firings_.names().empty());
}

TEST_F(BackupClientTest, UuidWithoutDashIsUsedWhole) {
  openapi::ServiceVolumeSchema volume = Volume();
  volume.ServiceVolumeUuid = "plainvolume";
  openapi::ListServicesResponseService service = WebService({volume});
  service.EnvironmentUuid = "plainenv";
  Message({service});
  ASSERT_EQ(VolumeEntries().size(), 1u);
  EXPECT_EQ(VolumeEntries().begin()->second.ContainerId, "plainenv-web-backup-plainvolume");
}

// Three kinds of volume go in and two entries come out. An explicit host path is used as it
// stands, a persistent shared volume resolves to its data directory under the home directory, and
// the NFS volume is left out with a log line.
TEST_F(BackupClientTest, VolumesAreBackedUpFromTheDirectoryTheReplicaMounts) {
  openapi::ServiceVolumeSchema host = Volume();
  host.ServiceVolumeUuid = "11111111-0000-4000-8000-000000000000";
  host.Name = "host";
  host.FullHostPath = "/srv/host-data";
  openapi::ServiceVolumeSchema shared = Volume();
  shared.ServiceVolumeUuid = "22222222-0000-4000-8000-000000000000";
  shared.Name = "shared";
  shared.PersistentSharedVolumeUuid = "33333333-0000-4000-8000-000000000000";
  openapi::ServiceVolumeSchema nfs = Volume();
  nfs.ServiceVolumeUuid = "44444444-0000-4000-8000-000000000000";
  nfs.Name = "nfs";
  nfs.SharedVolumeNfsUuid = "55555555-0000-4000-8000-000000000000";
  Message({WebService({host, shared, nfs})});

  std::map<std::string, VolumeBackupListVolumeDetail> details;
  // Keyed by volume name, because the entries themselves are keyed by hash.
  for (const auto& [key, entry] : VolumeEntries())
    details[entry.VolumeDetail.Name] = entry.VolumeDetail;
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details["host"].FullHostPath, "/srv/host-data");
  EXPECT_EQ(details["shared"].FullHostPath,
            home_.path().string() +
                "/.kestovan/persistent-shared-volumes/33333333-0000-4000-8000-000000000000/data");
  // Not an instance-pool volume: it reports as the service's.
  EXPECT_EQ(details["shared"].PersistentSharedVolumeUuid, "");
  EXPECT_TRUE(logs_.Contains("[Backup] Volume nfs of service web is on NFS: not backed up"));
}

// Pool volumes do not belong to a service, so the test clears, registers and reconciles by itself
// instead of calling Message(). The instance takes the service's place in the names: "instance-"
// and the first part of its uuid serve as both resource id and main container, and the job id
// stays empty.
TEST_F(BackupClientTest, InstancePoolVolumes) {
  openapi::InstancePoolPersistentVolumeBackupSchema volume;
  volume.Uuid = kVolumeUuid;
  volume.Name = "pool-data";
  volume.BackupConfiguration = DailyAtTwo();
  ClearDesiredBackupHashes();
  AddInstanceVolumes("ws-1", kEnvironmentUuid, orchestrator::GetInstanceUuid(), "pool-uuid",
                     {volume});
  client_->CleanupAndUpdateCronVolumeBackups();

  ASSERT_EQ(VolumeEntries().size(), 1u);
  const VolumeBackupList entry = VolumeEntries().begin()->second;
  EXPECT_EQ(entry.ContainerId, "1a2b3c4d-instance-9c8d7e6f-backup-5e6f7a8b");
  EXPECT_EQ(entry.ResourceUuid, "pool-uuid");
  EXPECT_EQ(entry.ResourceId, "instance-9c8d7e6f");
  EXPECT_EQ(entry.MainContainerId, "instance-9c8d7e6f");
  EXPECT_EQ(entry.JobId, "");
  EXPECT_EQ(entry.VolumeDetail.Path, "/data");
  // Here the volume's own uuid is reported as the shared volume's, and the host directory is
  // derived from it.
  EXPECT_EQ(entry.VolumeDetail.PersistentSharedVolumeUuid, kVolumeUuid);
  EXPECT_EQ(
      entry.VolumeDetail.FullHostPath,
      home_.path().string() + "/.kestovan/persistent-shared-volumes/" + kVolumeUuid + "/data");
}

// Follows the cron ids through four messages. Equal periods give one entry with id 1; two
// different periods replace it with ids 2 and 3; a new job id replaces both again; empty periods
// leave nothing. Unlike a volume's, a machine's key depends on the job id.
TEST_F(BackupClientTest, MicroVmEntriesFollowTheirPeriodsAndJobId) {
  openapi::ListServicesResponseService machine = WebService({});
  machine.ServiceUuid = kMachine;

  Message({machine}, MachineBackups("0 2 * * *", "0 2 * * *"));
  ASSERT_EQ(MicrovmEntries().size(), 1u);
  EXPECT_EQ(MicrovmEntries().begin()->second.FullBackupCronPeriod, "0 2 * * *");
  EXPECT_EQ(MicrovmEntries().begin()->second.MainContainerId, "web-1");
  EXPECT_EQ(logs_.CountContaining("[Backup] Register cron backup for microvm web-1"), 1u);
  // Micro virtual machines add no container names.
  EXPECT_TRUE(GetBackupContainerIds().empty());

  Message({machine}, MachineBackups("0 2 * * 0", "0 2 * * 1-6"));
  EXPECT_EQ(MicrovmEntries().size(), 2u);
  EXPECT_EQ(Scheduled({1, 2, 3}).size(), 2u);
  // The job of the first message is gone, so the two live ones are ids 2 and 3.
  EXPECT_FALSE(client_->ScheduledEntry(kBackupTimezone, 1));

  // A redeployment replaces both entries.
  machine.JobId = "job-2";
  Message({machine}, MachineBackups("0 2 * * 0", "0 2 * * 1-6"));
  ASSERT_EQ(MicrovmEntries().size(), 2u);
  for (const auto& [key, entry] : MicrovmEntries()) EXPECT_EQ(entry.JobId, "job-2");
  // All ids handed out so far are asked for: if the pair with the old job id had stayed, there
  // would be four.
  EXPECT_EQ(Scheduled({1, 2, 3, 4, 5}).size(), 2u);

  Message({machine}, MachineBackups("", ""));
  EXPECT_TRUE(MicrovmEntries().empty());
  EXPECT_TRUE(Scheduled({1, 2, 3, 4, 5}).empty());

  // The remotes were written for the machine.
  const harness::ProgramResult remotes = Rclone({"listremotes"});
  EXPECT_NE(remotes.out.find(std::string(kMachine) + "-root:\n"), std::string::npos)
      << remotes.out << remotes.err;
  // The remote named by the bare uuid points into the "-root" remote, at the bucket followed by
  // the default path.
  const harness::ProgramResult alias = Rclone({"config", "show", kMachine});
  EXPECT_NE(
      alias.out.find(std::string("remote = ") + kMachine + "-root:/b/kestovan-microvm-backup"),
      std::string::npos)
      << alias.out;
}

// The entry is inserted before its remotes are set up, so it is in the list when the secret
// request fails. Its key is not desired, though: reconciliation schedules the entry and then
// removes both the job and the entry in the same pass, which is why id 1 is checked.
TEST_F(BackupClientTest, FailedRemoteSetUpDropsTheMicroVmEntryInTheSamePass) {
  fake_->Route("POST", "/secrets", fake::Reply::Status("503 Service Unavailable"));
  openapi::ListServicesResponseService machine = WebService({});
  machine.ServiceUuid = kMachine;
  Message({machine}, MachineBackups("0 2 * * *", ""));
  EXPECT_TRUE(MicrovmEntries().empty());
  EXPECT_TRUE(Scheduled({1}).empty());
  EXPECT_TRUE(
      logs_.Contains("[Backup] Failed to set rclone config for microvm web: failed to get "
                     "secrets: "));

  // The next message tries again.
  fake_->Route("POST", "/secrets",
               fake::Reply::Json(R"({"decryptedSecrets":{"secret-1":{"secretAccessKey":"SK"}}})"));
  // The failed entry was erased, so this message finds no known key, inserts a new entry and asks
  // for the secret again.
  Message({machine}, MachineBackups("0 2 * * *", ""));
  EXPECT_EQ(MicrovmEntries().size(), 1u);
}

// A refused expression differs from failed remotes: the key was registered as desired, so the
// entry stays in the list without a job.
TEST_F(BackupClientTest, RefusedExpressionLeavesTheEntryUnscheduled) {
  openapi::BackupConfiguration bad = DailyAtTwo();
  bad.CronPeriod = "every night";
  Message({WebService({Volume(bad)})});
  ASSERT_EQ(VolumeEntries().size(), 1u);
  EXPECT_EQ(VolumeEntries().begin()->second.CronEntryId, kUnscheduled);
  EXPECT_TRUE(
      logs_.Contains("[Backup] Failed to add cron backup for 1a2b3c4d-web-backup-5e6f7a8b: "
                     "cron expression \"every night\" has 2 fields, expected 5"));
  // Tried again with the next message.
  Message({WebService({Volume(bad)})});
  // The same key is found still unscheduled in the second pass, so the expression is tried and
  // logged once more.
  EXPECT_EQ(logs_.CountContaining("[Backup] Failed to add cron backup for"), 2u);
}

}  // namespace
}  // namespace kestovan::backup
