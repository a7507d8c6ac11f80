/*
 * Drives MicrovmRuns through scheduled backups, forced backups and restores, and checks the choice
 * between a full and a partial backup. The fixture's tests work on a real instance of the LXD test
 * daemon, with shell scripts in place of the host's backup and restore scripts and a recording
 * orchestrator that keeps the order of the reports. The last test goes through the HTTP clients to
 * a fake orchestrator instead and needs no daemon. Forced runs go on in jobs after the call that
 * lists them has returned, so the tests wait for the job manager before they read what was
 * reported.
 */
#include "internal/backup/microvm/microvm_runs.hpp"

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "internal/backup/lists_state.hpp"
#include "internal/base/time.hpp"
#include "internal/incus/client.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/backup/test_environment.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/lxd/lxd_peer.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::backup {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every call by name (and the request's fields that matter), answering from its
// settings.
class RecordingOrchestrator final : public OrchestratorClient, public MicrovmOrchestratorClient {
 public:
  using Headers = MicrovmOrchestratorClient::Headers;
  // ForceBackupUuids and ForceRestores are answers a test sets before a run; the other three
  // collect requests in order of arrival. The handlers append under mu_, but tests read these
  // fields directly, so they first wait until no job can still be reporting.
  std::vector<std::string> ForceBackupUuids;
  std::vector<openapi::MicrovmRestoreForce> ForceRestores;
  std::vector<openapi::DoneBackupRequest> Done;
  std::vector<openapi::DoneForceBackupRequest> ForceDone;
  std::vector<openapi::DoneForceRestoreRequest> RestoreDone;

  // Returns a copy taken under the lock, so a matcher works on a list that a running job can no
  // longer change.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<openapi::GetSecretResponse> GetSecret(const Context&,
                                               const openapi::GetSecretRequest&) override {
    record("GetSecret");
    openapi::GetSecretResponse response;
    // GetS3Info looks a secret up by the configuration's S3SecretKeyUuid, and RestoreInfo() uses
    // this same "s3-key". With another key the lookup would find nothing and leave the secret
    // access key empty.
    response.DecryptedSecrets = nlohmann::json{{"s3-key", {{"secretAccessKey", "s3-secret"}}}};
    return response;
  }
  // The service and database calls have no place in a microvm run. Each is recorded with the word
  // "unexpected" in front and fails, so a stray call shows both in the run's outcome and in an
  // exact match on Calls().
  Result<openapi::StartBackupResponse> StartServiceBackup(const Context&,
                                                          const openapi::StartBackupRequest&,
                                                          const Headers&) override {
    return unexpected("StartServiceBackup");
  }
  Result<> DoneServiceBackup(const Context&, const openapi::DoneBackupRequest&,
                             const Headers&) override {
    return unexpected("DoneServiceBackup");
  }
  Result<> StartForceBackup(const Context&, const openapi::StartForceBackupRequest&,
                            const Headers&) override {
    return unexpected("StartForceBackup");
  }
  Result<> DoneForceBackup(const Context&, const openapi::DoneForceBackupRequest&,
                           const Headers&) override {
    return unexpected("DoneForceBackup");
  }
  Result<openapi::StartRestoreResponse> StartDatabaseRestore(
      const Context&, const openapi::StartDatabaseRestoreRequest&, const Headers&) override {
    return unexpected("StartDatabaseRestore");
  }
  Result<> DoneForceRestore(const Context&, const openapi::DoneForceRestoreRequest&,
                            const Headers&) override {
    return unexpected("DoneForceRestore");
  }
  Result<> DoneDatabaseRestore(const Context&, const openapi::DoneForceRestoreRequest&,
                               const Headers&) override {
    return unexpected("DoneDatabaseRestore");
  }
  Result<> CreateDatabaseRestore(const Context&, const openapi::CreateDatabaseForceRestoreRequest&,
                                 const Headers&) override {
    return unexpected("CreateDatabaseRestore");
  }

  Result<openapi::StartBackupResponse> StartMicrovmBackup(const Context&,
                                                          const openapi::StartBackupRequest& r,
                                                          const Headers& h) override {
    // The job id is read from the headers, not from the request body, so the recorded line proves
    // that the schedule entry's id travelled with the report.
    record("StartMicrovmBackup " + r.From + " " + r.BackupUuid + " job " + JobOf(h));
    openapi::StartBackupResponse answer;
    // The done report has to send this uuid back. It must not be empty: the last test shows that a
    // backup without a history uuid ends before its own done report.
    answer.BackupHistoryUuid = "history-1";
    return answer;
  }
  Result<> DoneMicrovmBackup(const Context&, const openapi::DoneBackupRequest& r,
                             const Headers& h) override {
    // Recording comes before the lock is taken, because record() locks mu_ itself and a std::mutex
    // cannot be locked twice by one thread.
    record("DoneMicrovmBackup job " + JobOf(h));
    std::lock_guard lock(mu_);
    Done.push_back(r);
    return {};
  }
  Result<openapi::ListInstanceForceBackupResponse> ListMicrovmForceBackup(
      const Context&, const openapi::ListForceBackupRequest&) override {
    record("ListMicrovmForceBackup");
    openapi::ListInstanceForceBackupResponse answer;
    answer.BackupUuids = ForceBackupUuids;
    return answer;
  }
  Result<> StartMicrovmForceBackup(const Context&, const openapi::StartForceBackupRequest& r,
                                   const Headers&) override {
    record("StartMicrovmForceBackup " + r.BackupUuid);
    return {};
  }
  Result<> DoneMicrovmForceBackup(const Context&, const openapi::DoneForceBackupRequest& r,
                                  const Headers&) override {
    record("DoneMicrovmForceBackup");
    std::lock_guard lock(mu_);
    ForceDone.push_back(r);
    return {};
  }
  Result<std::vector<openapi::MicrovmRestoreForce>> ListMicrovmForceRestore(
      const Context&, const openapi::ListForceBackupRequest&) override {
    record("ListMicrovmForceRestore");
    // The list is not emptied by being read, so a restore that was turned away is listed again on
    // the next call, as the test of the busy machine needs.
    return ForceRestores;
  }
  Result<> StartMicrovmForceRestore(const Context&, const openapi::StartForceBackupRequest& r,
                                    const Headers& h) override {
    record("StartMicrovmForceRestore " + r.BackupUuid + " job " + JobOf(h));
    return {};
  }
  Result<> DoneMicrovmForceRestore(const Context&, const openapi::DoneForceRestoreRequest& r,
                                   const Headers&) override {
    record("DoneMicrovmForceRestore");
    std::lock_guard lock(mu_);
    RestoreDone.push_back(r);
    return {};
  }

 private:
  // The header name must match exactly, in lower case. A missing header gives an empty string,
  // which leaves the recorded call ending in "job " and fails the comparison instead of stopping
  // the run.
  static std::string JobOf(const Headers& headers) {
    for (const auto& [name, value] : headers) {
      if (name == "x-job-id") return value;
    }
    return "";
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a bare std::unexpected, which converts to a Result of whatever value type, so one
  // helper serves all the methods that must not be called.
  std::unexpected<Error> unexpected(const std::string& call) {
    record("unexpected " + call);
    return Fail(Errorf("unexpected call {}", call));
  }

  // Guards calls_ and the appends to the three vectors of done reports, since jobs report while
  // the test's own thread goes on.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Polls `condition` until it holds; false after a generous minute.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    // The deadline is looked at only after a failed check, so a condition that comes true during
    // the last sleep still counts. A condition that is slow itself can stretch the wait beyond the
    // minute.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A service uuid of this test alone (the rclone remotes are named by it).
std::string RandomUuid() {
  std::random_device random;
  // The mask keeps the second number to four hex digits, which with the eight of the third make
  // the twelve digits of a uuid's last group. The fixed "4000" and "8000" hold the version and
  // variant digits.
  return fmt::format("{:08x}-0000-4000-8000-{:04x}{:08x}", random(), random() & 0xffff, random());
}

// 2026-12-14 at the given local time of Paris.
servicecron::TimePoint ParisTime(int hour, int minute, int second, int millisecond) {
  using namespace std::chrono;
  const auto local = date::local_days{date::year{2026} / 12 / 14} + hours(hour) + minutes(minute) +
                     seconds(second) + milliseconds(millisecond);
  // Paris is one hour ahead of UTC in December, so 02:00 local becomes 01:00 UTC. No clock change
  // falls on this day, so each local time stands for exactly one instant.
  return date::make_zoned("Europe/Paris", local).get_sys_time();
}

// For a schedule firing at 02:00:00, a run at 02:00:00.400 is 0.4 seconds late and counts as full.
// At 02:00:01.200 it is 1.2 seconds late, and at 01:59:59.900 the firing is still ahead, so both
// are partial. The "@daily" case runs at the very instant of firing, which counts as well.
TEST(MicrovmFullOrPartial, TheFullScheduleMustHaveFiredWithinTheLastSecond) {
  struct Case {
    std::string period;
    int hour, minute, second, millisecond;
    bool full;
  };
  for (const Case& c :
       {Case{"0 2 * * *", 2, 0, 0, 400, true}, Case{"0 2 * * *", 2, 0, 1, 200, false},
        Case{"0 2 * * *", 1, 59, 59, 900, false}, Case{"@daily", 0, 0, 0, 0, true}}) {
    EXPECT_EQ(IsFullBackupNow("Europe/Paris", c.period,
                              ParisTime(c.hour, c.minute, c.second, c.millisecond)),
              c.full)
        << c.period << " at " << c.hour << ":" << c.minute << ":" << c.second << "."
        << c.millisecond;
  }
  test_support::LogCapture logs;
  // An empty schedule is no error for the caller: the answer falls back to partial, even at an
  // hour that was full above, and only the log tells why.
  EXPECT_FALSE(IsFullBackupNow("Europe/Paris", "", ParisTime(2, 0, 0, 0)));
  EXPECT_THAT(logs.Joined(), HasSubstr("[Backup] Failed to fetch full backup schedule - consider "
                                       "current job is a partial backup: "));
}

// A micro virtual machine on the LXD test daemon, host scripts that record their arguments,
// and the runs over a recording orchestrator.
class MicrovmRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTOVAN_REQUIRE_PEER(lxd_peer::LxdMissing());
    settings_.SocketPath = lxd_peer::SocketPath();
    settings_.DownloadDir = dir_.path().string();
    auto image = lxd_peer::ServedImage::Make();
    ASSERT_TRUE(image) << image.error().message();
    image_ = std::move(*image);
    // The run reads this JSON from the script's standard output; its two values come back in the
    // done report as BackupSizeBytes and BackupName.
    WriteScript("backup", "echo '{\"sizeBytes\": 1024, \"archiveName\": \"a.zst\"}'");
    WriteScript("restore", "exit 0");
    setenv("ZFS_BACKUP_SCRIPT", (dir_ / "backup").c_str(), 1);
    setenv("ZFS_RESTORE_SCRIPT", (dir_ / "restore").c_str(), 1);
    // Comes after both variables are set, so that settings taken from the environment name this
    // test's scripts. TearDown() repeats the call after removing them, so the next test does not
    // inherit paths into a deleted directory.
    metadata::Init();

    name_ = instances_.Name("backup");
    auto client = Incus();
    ASSERT_TRUE(client);
    openapi::ListServicesResponseService service;
    service.ServiceUuid = uuid_;
    service.ServiceConfiguration.Microvm.Image = image_->Url();
    ASSERT_TRUE((*client)->CreateMicroVM(service, name_));
    // The machine is left running, which the restore tests build on: an unforced restore must
    // ignore it and a forced one must stop it first.
    ASSERT_TRUE((*client)->StartMicroVM(name_));

    entry_.JobId = "job-1";
    entry_.ResourceUuid = uuid_;
    entry_.ResourceId = "web";
    entry_.MainContainerId = name_;
    entry_.Timezone = kBackupTimezone;
    // The fraction lets the expiry check tell whole days from other readings: rounding up would
    // give 72 hours and exact arithmetic 69.6, both outside the 47 to 48 hours it accepts.
    entry_.BackupRetentionDays = 2.9f;
  }
  void TearDown() override {
    unsetenv("ZFS_BACKUP_SCRIPT");
    unsetenv("ZFS_RESTORE_SCRIPT");
    metadata::Init();
  }

  // `body` runs after the script has appended its arguments to "<name>.calls".
  void WriteScript(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    // "$*" joins the arguments with single spaces, so one run gives one line such as "<uuid>
    // <name> full". The line is written before the body runs, so a script that fails or hangs is
    // counted too. The calls file is separate and only appended to, so rewriting a script in
    // mid-test keeps its earlier calls. The stream is a temporary and closes with this statement,
    // before the script can be executed.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / (name + ".calls")).string()
                        << "'\n"
                        << body << "\n";
    // A newly written file has no execute permission, and the run could not start it without this.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A file that does not exist reads as no lines, so an empty result means that the script has not
  // run.
  std::vector<std::string> ScriptCalls(const std::string& name) {
    std::ifstream in(dir_ / (name + ".calls"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Result<std::unique_ptr<incus::Client>> Incus() const { return incus::NewClient(settings_); }

  // Without a connector of its own the run connects to the test daemon through Incus(). One object
  // fills both orchestrator roles, so Calls() holds a single sequence across the two interfaces.
  // The default connector captures this, and jobs_ is shared by all runs of the fixture, so a
  // returned object must not outlive the test.
  MicrovmRuns Runs(backupfunctions::MicrovmConnector connect = {}) {
    if (!connect) connect = [this] { return Incus(); };
    return MicrovmRuns(orchestrator_, orchestrator_, jobs_, {.clock = nullptr, .connect = connect});
  }

  std::vector<std::string> Snapshots() {
    auto listed = lxd_peer::Lxc({"query", "/1.0/instances/" + name_ + "/snapshots"});
    std::vector<std::string> names;
    for (const auto& path : nlohmann::json::parse(listed.out)) {
      std::string p = path;
      // The daemon lists snapshots as paths, and only the part after the last slash is the name:
      // "/1.0/instances/x/snapshots/full" gives "full".
      names.push_back(p.substr(p.rfind('/') + 1));
    }
    return names;
  }

  MicrovmRestoreInfo RestoreInfo(const std::string& archive) const {
    // ResourceUuid is the same uuid that entry_ carries, so backups and restores in a test compete
    // for the same lock.
    MicrovmRestoreInfo info{.ResourceUuid = uuid_,
                            .ResourceId = "web",
                            .EnvironmentUuid = "1a2b3c4d-0000-4000-8000-000000000002",
                            .WorkspaceUuid = "ws-1",
                            .RestoreArchive = archive};
    info.BackupConfiguration.S3Endpoint = "http://127.0.0.1:4568";
    info.BackupConfiguration.S3BucketName = "bucket";
    info.BackupConfiguration.S3SecretKeyUuid = "s3-key";
    return info;
  }

  // Members are destroyed from the bottom up: jobs_ goes before the orchestrator its jobs report
  // to, instances_ before the image they were made from, and the directory with the scripts last.
  test_support::TempDir dir_;
  incus::Settings settings_;
  std::unique_ptr<lxd_peer::ServedImage> image_;
  lxd_peer::LxdInstances instances_;
  std::string name_;
  // GoogleTest builds a new fixture for each test, so each test gets its own uuid, and locks named
  // by it cannot clash between tests.
  const std::string uuid_ = RandomUuid();
  MicrovmBackupList entry_;
  RecordingOrchestrator orchestrator_;
  jobmanager::Manager jobs_;
};

// Three runs follow one another on one machine, and each depends on the state left by the one
// before: the first creates "full", which makes the second partial, and the third fails with a
// snapshot still in hand.
TEST_F(MicrovmRunsTest, ScheduledBackupsSnapshotThroughIncusAndTheHostScript) {
  MicrovmRuns runs = Runs();
  // A partial backup of a machine without "full" makes "full", which stays.
  auto first = runs.runMicrovmBackup(entry_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(Snapshots(), ElementsAre("full"));
  // Now partial: a snapshot named by the local time, deleted once sent.
  auto second = runs.runMicrovmBackup(entry_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_THAT(Snapshots(), ElementsAre("full"));
  auto calls = ScriptCalls("backup");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], uuid_ + " " + name_ + " full");
  EXPECT_THAT(calls[1], ::testing::MatchesRegex(uuid_ + " " + name_ +
                                                " [0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{4}"));
  // The match is exact, so it also shows that each backup sends its start before its done report
  // and that, unlike a restore, it asks for no secret.
  EXPECT_THAT(orchestrator_.Calls(),
              ElementsAre("StartMicrovmBackup microvm " + uuid_ + " job job-1",
                          "DoneMicrovmBackup job job-1",
                          "StartMicrovmBackup microvm " + uuid_ + " job job-1",
                          "DoneMicrovmBackup job job-1"));
  // Asserted and not just expected, because the next lines index into the vector and a missing
  // report would make them read past its end.
  ASSERT_EQ(orchestrator_.Done.size(), 2u);
  EXPECT_TRUE(orchestrator_.Done[1].Success);
  EXPECT_EQ(orchestrator_.Done[1].BackupHistoryUuid, "history-1");
  EXPECT_EQ(orchestrator_.Done[1].BackupName, "a.zst");
  EXPECT_EQ(orchestrator_.Done[1].BackupSizeBytes, 1024);

  // A failing script: reported failed with its standard error, by the run's own done report.
  WriteScript("backup", "echo 'no pool' >&2; exit 3");
  // The run counts as a success although the script failed: the result says that the outcome was
  // handed to the done report, while that report's Success tells whether the backup worked.
  EXPECT_TRUE(runs.runMicrovmBackup(entry_));
  ASSERT_EQ(orchestrator_.Done.size(), 3u);
  EXPECT_FALSE(orchestrator_.Done[2].Success);
  EXPECT_THAT(orchestrator_.Done[2].Error, HasSubstr("no pool"));
  // The partial snapshot it did not send stays until it expires: 2.9 days give 48 hours.
  const auto snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  // The order of the listing is not relied on: whichever of the two names is not "full" is the
  // partial snapshot.
  const std::string partial = snapshots[0] == "full" ? snapshots[1] : snapshots[0];
  auto shown = lxd_peer::Lxc({"query", "/1.0/instances/" + name_ + "/snapshots/" + partial});
  auto expires = Time::Parse(nlohmann::json::parse(shown.out)["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  const auto ahead = expires->ToSysTime() - std::chrono::system_clock::now();
  // The snapshot was made shortly before this moment, so a little less than 48 hours remain; the
  // lower bound leaves an hour for a slow machine.
  EXPECT_GT(ahead, 47h);
  EXPECT_LE(ahead, 48h);
}

TEST_F(MicrovmRunsTest, ABackupThatCannotReachIncusReportsItAndTheProcessGoesOn) {
  MicrovmRuns runs =
      Runs([] { return incus::NewClient({.SocketPath = "/nonexistent/unix.socket"}); });
  // The start report goes out before the connection is tried, so the failure has to be closed by a
  // done report. The script is not reached, as the empty list of calls shows.
  EXPECT_TRUE(runs.runMicrovmBackup(entry_)) << "reported";
  ASSERT_EQ(orchestrator_.Done.size(), 1u);
  EXPECT_FALSE(orchestrator_.Done[0].Success);
  EXPECT_THAT(orchestrator_.Done[0].Error, HasSubstr("Failed to create Incus client: "));
  EXPECT_TRUE(ScriptCalls("backup").empty());
}

TEST_F(MicrovmRunsTest, RestoresStopRewriteAndStartTheMachine) {
  MicrovmRuns runs = Runs();
  // The capture gathers lines over the whole test and Joined() does not empty it, so a text once
  // logged keeps matching. Each step therefore has to look for a message that earlier steps did
  // not write.
  test_support::LogCapture logs;
  // Not forced: a running machine is left alone.
  ASSERT_TRUE(runs.RunMicrovmRestore(RestoreInfo(""), name_, false));
  EXPECT_THAT(logs.Joined(),
              HasSubstr("[Backup] Microvm instance " + name_ + " is running: ignore restore"));
  EXPECT_TRUE(ScriptCalls("restore").empty());

  // Forced: stopped, restored from the archive, started again.
  auto restored = runs.RunMicrovmRestore(RestoreInfo("a.zst"), name_, true);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_THAT(ScriptCalls("restore"), ElementsAre(uuid_ + " " + name_ + " a.zst"));
  EXPECT_THAT(logs.Joined(), HasSubstr("[Backup] Stop Microvm instance " + name_));
  EXPECT_THAT(logs.Joined(), HasSubstr("[Backup] Restart Microvm instance " + name_));
  // Asks the daemon through a new client, so the answer does not depend on what the run believes.
  // The temporary client lives until the end of the statement, long enough for this one query.
  EXPECT_TRUE((*Incus())->IsMicroVMRunning(name_));

  // A failing script still leaves the machine started; without an archive it gets two words.
  WriteScript("restore", "echo 'archive gone' >&2; exit 1");
  auto failed = runs.RunMicrovmRestore(RestoreInfo(""), name_, true);
  // A failed restore comes back to the caller as an error, where a failed backup is a success with
  // a failed done report.
  EXPECT_FALSE(failed);
  EXPECT_EQ(ScriptCalls("restore").back(), uuid_ + " " + name_);
  EXPECT_THAT(logs.Joined(), HasSubstr("[Backup] Error restoring Microvm instance " + name_));
  EXPECT_TRUE((*Incus())->IsMicroVMRunning(name_));
  EXPECT_THAT(orchestrator_.Calls(), ::testing::Contains("GetSecret"));
}

TEST_F(MicrovmRunsTest, ABusyMachineIsNeitherBackedUpNorRestoredTwice) {
  MicrovmRuns runs = Runs();
  test_support::LogCapture logs;
  {
    // Takes the very key that the runs use for this machine and holds it to the end of the block.
    // The text has to stay equal to the one in MicrovmRuns, or the calls below would not be
    // refused.
    jobmanager::JobKey runLock(jobs_, "microvm-run-" + uuid_);
    EXPECT_FALSE(runs.runMicrovmBackup(entry_));
    EXPECT_THAT(logs.Joined(),
                HasSubstr("[Backup] Backup already in progress for microvm " + uuid_));
    auto restore = runs.RunMicrovmRestore(RestoreInfo(""), name_, true);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().message(), "WIP");
    // The lock is tried before the start report and the request for the secret, so a refused run
    // leaves no trace at the orchestrator.
    EXPECT_TRUE(orchestrator_.Calls().empty());
  }

  // A forced backup listed for a machine with two schedules runs once; its backup's done
  // report carries the failure, so the forced one is a success.
  {
    // The forced run looks its machines up in this shared list. The block gives the lock back
    // before that call, which could otherwise not get at the list.
    std::lock_guard lock(internal::State().mu);
    MicrovmBackupList full = entry_, partial = entry_;
    full.CronEntryId = 1;
    partial.CronEntryId = 2;
    partial.CronExpression = "*/5 * * * *";
    // The entries differ in cron id and expression but share the resource uuid, so one listed uuid
    // matches both: the first starts the backup and the second is turned away.
    internal::State().microvms = {{1, full}, {2, partial}};
  }
  orchestrator_.ForceBackupUuids = {uuid_};
  WriteScript("backup", "echo 'bucket missing' >&2; exit 2");
  ASSERT_TRUE(runs.RunForceBackupMicroVMs());
  EXPECT_TRUE(logs.WaitFor("[Backup] Force backup done for container " + name_, 1, 60s));
  EXPECT_THAT(logs.Joined(),
              HasSubstr("[Backup] Force backup already in progress for backup " + uuid_));
  // The log line can come before the job has given up its key, so the test also waits for an empty
  // manager before it reads the reports.
  ASSERT_TRUE(WaitFor([&] { return jobs_.Count() == 0; }));
  ASSERT_EQ(orchestrator_.Done.size(), 1u);
  EXPECT_FALSE(orchestrator_.Done[0].Success);
  EXPECT_THAT(orchestrator_.Done[0].Error, HasSubstr("bucket missing"));
  ASSERT_EQ(orchestrator_.ForceDone.size(), 1u);
  EXPECT_TRUE(orchestrator_.ForceDone[0].Success);
  EXPECT_EQ(orchestrator_.ForceDone[0].Error, "");

  // A forced restore while a backup holds the machine sends nothing; one whose service the
  // message lacks is logged.
  openapi::MicrovmRestoreForce restore;
  restore.ServiceUuid = uuid_;
  restore.ServiceId = "web";
  openapi::MicrovmRestoreForce stranger = restore;
  stranger.ServiceUuid = "not-in-the-message";
  // The unknown service stands first, so the second one is reached only if the loop goes on after
  // a failed lookup.
  orchestrator_.ForceRestores = {stranger, restore};
  openapi::ListServicesResponseService service;
  service.ServiceUuid = uuid_;
  service.ServiceId = "web";
  // Its first replica runs on another host: the restore goes to this host's machine.
  service.Replicas.resize(2);
  service.Replicas[0].ContainerId = "elsewhere-0";
  service.Replicas[1].ContainerId = name_;
  // Gives the container an id that differs from entry_'s "job-1", so the "job-7" in the recorded
  // start call can only come from the container's metadata.
  ASSERT_TRUE(metadata::SetContainerJobId(name_, "job-7"));
  {
    jobmanager::JobKey runLock(jobs_, "microvm-run-" + uuid_);
    ASSERT_TRUE(runs.RunForceRestoreMicroVMs({service}));
    EXPECT_TRUE(logs.WaitFor("[Backup] Restore already in progress for resource " + uuid_, 1, 30s));
    EXPECT_THAT(logs.Joined(), HasSubstr("[Backup] Failed to find volume for backup "
                                         "not-in-the-message: microvm not found"));
    // The one key left is runLock itself, which means that the refused restore has ended. Waiting
    // for zero inside this block would run into the timeout.
    EXPECT_TRUE(WaitFor([&] { return jobs_.Count() == 1; }));
  }
  EXPECT_TRUE(orchestrator_.RestoreDone.empty());
  // Listed again once the machine is free: started, restored, reported.
  ASSERT_TRUE(runs.RunForceRestoreMicroVMs({service}));
  ASSERT_TRUE(WaitFor([&] { return !orchestrator_.RestoreDone.empty() && jobs_.Count() == 0; }));
  EXPECT_TRUE(orchestrator_.RestoreDone[0].Success) << orchestrator_.RestoreDone[0].Error;
  EXPECT_EQ(orchestrator_.RestoreDone[0].ServiceUuid, uuid_);
  EXPECT_THAT(orchestrator_.Calls(),
              ::testing::Contains("StartMicrovmForceRestore " + uuid_ + " job job-7"));
  // The list belongs to the whole process, so it is cleared here; otherwise later tests would find
  // entries for a machine that is gone.
  std::lock_guard lock(internal::State().mu);
  internal::State().microvms.clear();
}

// A worker killed while its restore script runs: the script goes on, and keeps the machine
// busy for the next worker's runs until it ends.
TEST_F(MicrovmRunsTest, ARestoreScriptThatOutlivesAKilledWorkerKeepsTheMachineBusyUntilItEnds) {
  // Two marker files steer the script: it creates "started" once it runs, then loops until the
  // test creates "release". A second script would exit at once, but its call would already be
  // logged and so still be counted.
  const std::string started = (dir_ / "started").string();
  const std::string release = (dir_ / "release").string();
  // Only the first restore waits (a second one beside it would end at once), and no longer
  // than the test's directory stays.
  WriteScript("restore", "[ -e '" + started + "' ] && exit 0; touch '" + started +
                             "'; while [ ! -e '" + release + "' ] && [ -e '" + started +
                             "' ]; do sleep 0.05; done");
  // Only a separate process can be killed in the middle of a restore. The child leaves through
  // _exit(), so it neither goes on with the remaining tests nor runs the fixture's clean-up a
  // second time.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    (void)Runs().RunMicrovmRestore(RestoreInfo("a.zst"), name_, true);
    ::_exit(0);
  }
  // The result is kept and asserted only after the worker has been killed and reaped; an assertion
  // here would leave the test with the child still running.
  const bool scriptStarted = WaitFor([&] { return std::filesystem::exists(started); });
  ::kill(worker, SIGKILL);
  // Once this returns the worker is certainly gone, so whatever keeps the machine busy from here
  // on is not the worker itself.
  ASSERT_EQ(::waitpid(worker, nullptr, 0), worker);
  ASSERT_TRUE(scriptStarted);

  // The child worked on its own copy of jobs_, so this process's manager knows nothing of the
  // restore. The "WIP" below must therefore come from something that outlives the worker and is
  // visible across processes.
  MicrovmRuns runs = Runs();
  test_support::LogCapture logs;
  auto second = runs.RunMicrovmRestore(RestoreInfo("a.zst"), name_, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "WIP");
  EXPECT_THAT(logs.Joined(),
              HasSubstr("[Backup] Restore already in progress for resource " + uuid_));
  EXPECT_FALSE(runs.runMicrovmBackup(entry_));
  EXPECT_THAT(logs.Joined(), HasSubstr("[Backup] Backup already in progress for microvm " + uuid_));
  EXPECT_EQ(ScriptCalls("restore").size(), 1u) << "no second restore beside the first";
  // The worker stopped the machine before it ran the script and was killed before it could start
  // it again, and the refused runs must leave it in that state.
  EXPECT_FALSE((*Incus())->IsMicroVMRunning(name_)) << "not started on half-restored storage";
  EXPECT_TRUE(orchestrator_.Done.empty());

  // Once the script has ended, the next restore acts as usual.
  std::ofstream(release) << "";
  // The script sees "release" only after its current sleep, so the first attempts may still be
  // refused. Each poll is a real restore attempt; the one that gets through finds "started"
  // present, and its script exits at once.
  ASSERT_TRUE(WaitFor(
      [&] { return runs.RunMicrovmRestore(RestoreInfo("b.zst"), name_, true).has_value(); }));
  EXPECT_EQ(ScriptCalls("restore").back(), uuid_ + " " + name_ + " b.zst");
  EXPECT_TRUE((*Incus())->IsMicroVMRunning(name_));
}

// Forced backups over the orchestrator client against the fake orchestrator. No Incus daemon
// answers, so a backup that gets past its start report fails and reports that itself.
TEST(MicrovmForcedBackupTest, FailsOnlyWhenItsBackupEndedBeforeItsOwnDoneReport) {
  auto started = fake::FakeOrchestrator::Start();
  ASSERT_TRUE(started) << started.error().message();
  fake::FakeOrchestrator& fake = **started;
  // Address and token are settings of the whole process. The two facade clients below are built
  // without arguments and take them from here, so both have to be set before the first run.
  orchestrator::SetOrchestratorUrl(fake.Url());
  orchestrator::SetJWT("token-1");
  const std::string uuid = RandomUuid();
  MicrovmBackupList entry;
  entry.JobId = "job-1";
  entry.ResourceUuid = uuid;
  entry.ResourceId = "web";
  entry.MainContainerId = "kt-unreached";
  entry.Timezone = kBackupTimezone;
  entry.CronEntryId = 1;
  {
    std::lock_guard lock(internal::State().mu);
    internal::State().microvms = {{1, entry}};
  }
  // These three routes stay the same for all cases; only the backup's own start and done routes
  // change inside the loop.
  fake.Route("POST", "/services/microvm-force-backup",
             fake::Reply::Json(nlohmann::json{{"backupUuids", {uuid}}}.dump()));
  fake.Route("POST", "/services/microvm-force-backup/start", fake::Reply::Json("{}"));
  fake.Route("POST", "/services/microvm-force-backup/done", fake::Reply::Json("{}"));

  const fake::Reply accepted = fake::Reply::Json(R"({"backupHistoryUuid":"history-1"})");
  const fake::Reply refused = fake::Reply::Status("500 Internal Server Error");
  struct Case {
    const char* name;
    fake::Reply start;
    fake::Reply backupDone;
    // Done reports the backup itself should send: none when it ended before it had a history uuid
    // to report under.
    size_t backupDoneSent;
    // Has to contain "success" in every case, because operator[] on a constant JSON object cannot
    // add a missing key.
    nlohmann::json done;  // beside backupUuid; of an error only its beginning
  };
  // The dividing line is the history uuid. With one, the backup answers for its own failure, even
  // if its done report is refused, and the forced backup counts as a success. Without one nothing
  // else would tell of the failure, so the forced report carries the error.
  const std::vector<Case> cases = {
      {"the backup failed and reported it",
       accepted,
       fake::Reply::Json("{}"),
       1,
       {{"success", true}}},
      {"the backup's done report did not go through", accepted, refused, 1, {{"success", true}}},
      {"the backup's start was refused",
       refused,
       fake::Reply::Json("{}"),
       0,
       {{"success", false}, {"error", "failed to start backup: "}}},
      {"no history uuid",
       fake::Reply::Json(R"({"backupHistoryUuid":""})"),
       fake::Reply::Json("{}"),
       0,
       {{"success", false}, {"error", "failed to get backup history UUID"}}},
  };
  FacadeOrchestratorClient secrets;
  FacadeMicrovmOrchestratorClient reports;
  jobmanager::Manager jobs;
  MicrovmRuns runs(secrets, reports, jobs,
                   {.clock = nullptr, .connect = [] {
                      return incus::NewClient({.SocketPath = "/nonexistent/unix.socket"});
                    }});
  for (const Case& c : cases) {
    // The fake keeps its requests over the whole test, so each case counts only those that arrived
    // after this index.
    const size_t since = fake.Requests().size();
    auto sent = [&](const std::string& path) {
      std::vector<nlohmann::json> bodies;
      const auto requests = fake.Requests();
      for (size_t i = since; i < requests.size(); ++i) {
        if (requests[i].Path() == path) bodies.push_back(nlohmann::json::parse(requests[i].body));
      }
      return bodies;
    };
    // Both routes have to be in place before the forced run begins, since its job sends the start
    // report on its own.
    fake.Route("PUT", "/services/microvm-backup/start", c.start);
    fake.Route("PUT", "/services/microvm-backup/done", c.backupDone);
    ASSERT_TRUE(runs.RunForceBackupMicroVMs()) << c.name;
    // With the forced report sent and no job left, the number of the backup's own reports checked
    // below is final.
    ASSERT_TRUE(WaitFor([&] {
      return !sent("/services/microvm-force-backup/done").empty() && jobs.Count() == 0;
    })) << c.name;
    EXPECT_EQ(sent("/services/microvm-backup/done").size(), c.backupDoneSent) << c.name;
    nlohmann::json done = sent("/services/microvm-force-backup/done").at(0);
    EXPECT_EQ(done.value("backupUuid", ""), uuid) << c.name;
    EXPECT_EQ(done["success"], c.done["success"]) << c.name;
    // When neither side has an error this compares two empty strings, and an empty beginning
    // matches any text. The check after the next one is what catches an error in a case that
    // should have none.
    EXPECT_TRUE(done.value("error", "").starts_with(c.done.value("error", ""))) << c.name;
    EXPECT_EQ(done.contains("error"), c.done.contains("error")) << c.name << done;
  }
  std::lock_guard lock(internal::State().mu);
  internal::State().microvms.clear();
}

}  // namespace
}  // namespace kestovan::backup
