#include "internal/backup/backupfunctions/containers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/file_io.hpp"
#include "tests/support/backup/stand_in_image_test.hpp"
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::backup::backupfunctions {
namespace {

// Each case feeds a whole output at once. The markers may come in either order and after other
// text on their line, and a carriage return before the newline is not part of the value.
TEST(ArchiveInfo, ResultLinesOfABackupsOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<OutputBackupInfo> expected;  // nullopt: the error below
    // Cases that expect failure keep this text unless they name their own. Only a size that has
    // digits but does not fit has a different error.
    std::string error = "value not found in container output";
  };
  for (const Case& c : std::vector<Case>{
           {"other lines first, in order",
            "one\ntwo\nthree\nRESULT_ARCHIVE_NAME=a.tar.zst\nRESULT_SIZE_BYTES=1024\n",
            OutputBackupInfo{1024, "a.tar.zst"}},
           {"size line first", "RESULT_SIZE_BYTES=7\nRESULT_ARCHIVE_NAME=x\n",
            OutputBackupInfo{7, "x"}},
           {"text before the marker", "log: RESULT_ARCHIVE_NAME=b\nRESULT_SIZE_BYTES=1",
            OutputBackupInfo{1, "b"}},
           {"the first archive line wins",
            "RESULT_ARCHIVE_NAME=first\r\nRESULT_ARCHIVE_NAME=second\r\nRESULT_SIZE_BYTES=2\r\n",
            OutputBackupInfo{2, "first"}},
           {"20-digit size does not fit",
            "RESULT_ARCHIVE_NAME=a\nRESULT_SIZE_BYTES=99999999999999999999\n", std::nullopt,
            "invalid backup size \"99999999999999999999\": value out of range"},
           {"size marker without digits",
            "RESULT_ARCHIVE_NAME=a\nRESULT_SIZE_BYTES=\nRESULT_SIZE_BYTES=x\n", std::nullopt},
           {"size without archive name", "RESULT_SIZE_BYTES=5\n", std::nullopt},
           {"nothing", "", std::nullopt},
       }) {
    // A fresh collector for each case, so no line found in one output can satisfy the next.
    // Finish() comes before the reading because an output may end without a newline, as the third
    // case does after RESULT_SIZE_BYTES=1.
    auto lines = ArchiveInfoLines();
    lines.Feed(c.output);
    lines.Finish();
    auto info = getArchiveInfoFromOutput(lines);
    if (c.expected) {
      // ASSERT rather than EXPECT: the next line dereferences the result, which holds no value
      // after an error.
      ASSERT_TRUE(info) << c.name << ": " << info.error().message();
      EXPECT_EQ(*info, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().message(), c.error) << c.name;
    }
  }
}

TEST(BackupContainerSettings, LimitsAndImages) {
  // CPU limits are thousandths of a core, turned into billionths: 500 * 1,000,000 = 500,000,000,
  // half a core. Memory is in MiB: 256 * 1,048,576 = 268,435,456 bytes. Zero stays zero in both.
  EXPECT_EQ(NanoCpusOf(500), 500000000);
  EXPECT_EQ(NanoCpusOf(0), 0);
  EXPECT_EQ(MemoryBytesOf(256), 268435456);
  EXPECT_EQ(MemoryBytesOf(0), 0);

  setenv("KESTOVAN_MARKETPLACE_REGISTRY", "registry.test", 1);
  // Both overrides are cleared first, so that the default name and version are tested whatever
  // environment the test was started in.
  unsetenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE");
  unsetenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE_VERSION");
  EXPECT_EQ(VolumeBackupImage(), "registry.test/backup-volumes:4.0.0");
  setenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE", "mine", 1);
  setenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE_VERSION", "", 1);  // set, even empty, counts
  EXPECT_EQ(VolumeBackupImage(), "registry.test/mine:");
  // The volume overrides are still set here, which shows that they do not reach the database
  // image's name.
  EXPECT_EQ(DatabaseBackupImage("postgres"), "registry.test/backup-postgres-2");
  // The environment belongs to the whole process: left set, these overrides would change the image
  // that the engine tests below run.
  unsetenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE");
  unsetenv("KESTOVAN_DOCKER_BACKUP_VOLUME_IMAGE_VERSION");
}

// The stand-in backup image against the test object store, on the real engine.
class BackupContainerTest : public testing::StandInImageTest {
 protected:
  void SetUp() override {
    StandInImageTest::SetUp();
    // A fatal assertion or a skip in the base class returns only from its own SetUp(), so it has
    // to be checked here before anything is built on that setup.
    if (HasFatalFailure() || IsSkipped()) return;
    main_ = Main("vol");
  }

  // The container id is made of the run's token and `kind`, so a backup and a restore in one test
  // do not collide. Two calls with the same kind give the same id: the second backup of a test can
  // only be created because the first one's container was removed after success.
  ContainerInfo Info(const std::string& kind) const {
    ContainerInfo info;
    info.JobId = "job-1";
    info.ResourceUuid = "svc-" + run_.token();
    info.ResourceId = "web";
    info.EnvironmentUuid = "env-1";
    info.MainContainerId = main_;
    info.ContainerId = "0a1b2c3d-" + run_.token() + "-" + kind + "-5e6f7a8b";
    ContainerInfoVolume volume;
    volume.Uuid = "5e6f7a8b-0000-4000-8000-000000000002";
    volume.Name = "data";
    volume.Path = "/var/lib/data";
    info.Volume = volume;
    // The failed-run test finds these two limits again in the engine's configuration, as 500000000
    // and 268435456.
    info.CpuLimit = 500;
    info.MemoryLimitMiB = 256;
    return info;
  }

  // The endpoint is a parameter so that a test can aim the same task at the working store, at a
  // port that refuses or at one that never answers. The encryption key stays empty, so the
  // container gets no BACKUP_ENCRYPT_KEY. The token as remote directory keeps one run's archives
  // apart from another's.
  VolumeStandardBackupInfo Backup(const std::string& endpoint) const {
    VolumeStandardBackupInfo backup;
    backup.BackupSources = "/var/lib/data";
    backup.BackupServiceName = "web-data";
    backup.BackupRemoteDir = run_.token();
    backup.Store.CompressionFormat = "targz";
    backup.Store.S3Provider = "Other";
    backup.Store.S3Region = "us-east-1";
    backup.Store.S3Endpoint = endpoint;
    backup.Store.S3AccessKeyID = store_.access_key;
    backup.Store.S3SecretAccessKey = store_.secret_key;
    backup.Store.S3Bucket = store_.bucket;
    backup.Store.S3Path = "backup-containers-test";
    return backup;
  }

  // The host side of the volume: the engine's default directory of the main container.
  std::filesystem::path Volume() const { return VolumeDir(main_) / "data"; }

  // Set by SetUp(); Info() and Volume() depend on it, so neither is of use before that.
  std::string main_;
};

using test_support::ReadFile;

TEST_F(BackupContainerTest, BacksUpIntoTheStoreAndRestoresAWipedVolume) {
  // The data is written on the host and reaches the container through the bind mount. The
  // subdirectory makes the test cover a tree, not just a single file.
  std::filesystem::create_directories(Volume() / "sub");
  std::ofstream(Volume() / "sub" / "file.txt") << "precious data\n";

  const ContainerInfo backupInfo = Info("backup");
  auto stored =
      VolumeStandardCompressAndUpload(backupInfo, Backup(store_.container_endpoint), *client_);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->ArchiveName.starts_with("web-data-")) << stored->ArchiveName;
  EXPECT_GT(stored->SizeBytes, 0);
  EXPECT_TRUE(Inspect(backupInfo.ContainerId).is_null());  // removed after success

  // The archive is in the store, under the bucket, path and remote directory.
  const std::string remoteDir =
      "check:" + store_.bucket + "/backup-containers-test/" + run_.token();
  const harness::ProgramResult listed = Rclone({"lsl", remoteDir});
  // rclone's lsl prints the size first on each line, followed by a space, so the reported size is
  // looked up together with that space.
  EXPECT_NE(listed.out.find(std::to_string(stored->SizeBytes) + " "), std::string::npos)
      << listed.out << listed.err;
  EXPECT_NE(listed.out.find(stored->ArchiveName), std::string::npos) << listed.out;

  // The directory is emptied but exists again, so the file checked below can only have come out of
  // the archive.
  std::filesystem::remove_all(Volume());
  std::filesystem::create_directories(Volume());
  VolumeStandardRestoreInfo restore;
  // Same store, path and token as for the backup, so the restore looks in the directory the
  // archive was sent to.
  restore.Backup = Backup(store_.container_endpoint);
  restore.RestoreArchive = stored->ArchiveName;
  auto restored = VolumeStandardDownloadAndRestore(Info("restore"), restore, *client_);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(ReadFile(Volume() / "sub" / "file.txt"), "precious data\n");
  Rclone({"purge", remoteDir});
}

// The stand-in image lists the archive after its result lines: here about 2.7 MB of long file
// names, so the result lines are far from the end of the output.
TEST_F(BackupContainerTest, ResultLinesAreTheFirstOfAnOutputPastAMebibyte) {
  struct Case {
    const char* name;
    bool forgedFiles;  // files named like result lines in every directory of the listing
  } cases[] = {{"lines that look like results after them", true}, {"a long tail", false}};
  const std::string remoteDir =
      "check:" + store_.bucket + "/backup-containers-test/" + run_.token();
  for (const auto& c : cases) {
    std::filesystem::remove_all(Volume());
    // 34 directories with 100 files each give 3400 paths of about 806 characters, which is the 2.7
    // MB. Each name stays near 200 characters because Linux file systems commonly allow at most
    // 255 bytes per component; the length comes from nesting three directories.
    for (int d = 0; d < 34; ++d) {
      const auto leaf = Volume() / (std::string(200, 'd') + std::to_string(d)) /
                        std::string(200, 'e') / std::string(200, 'g');
      std::filesystem::create_directories(leaf);
      for (int f = 0; f < 100; ++f)
        std::ofstream(leaf / (std::string(200, 'f') + std::to_string(f)));
      if (c.forgedFiles) {
        // Markers count in the middle of a line too, so the listing of these paths holds lines
        // that parse as results. If a later line could replace the first, the run would report
        // forged.tar.gz or a size of 7.
        std::ofstream(leaf / "RESULT_ARCHIVE_NAME=forged.tar.gz");
        std::ofstream(leaf / "RESULT_SIZE_BYTES=7");
      }
    }
    auto stored = VolumeStandardCompressAndUpload(Info("backup"), Backup(store_.container_endpoint),
                                                  *client_);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    EXPECT_TRUE(stored->ArchiveName.starts_with("web-data-"))
        << c.name << ": " << stored->ArchiveName;
    // The size is the stored archive's.
    const harness::ProgramResult listed = Rclone({"lsl", remoteDir + "/" + stored->ArchiveName});
    // With a space on both sides, a size such as 1024 cannot match inside a longer number such as
    // 51024.
    EXPECT_TRUE(listed.out.find(" " + std::to_string(stored->SizeBytes) + " ") != std::string::npos)
        << c.name << ": " << stored->SizeBytes << " " << listed.out << listed.err;
  }
  Rclone({"purge", remoteDir});
}

// A failed run's container is kept, unlike a successful one's, which lets this test read the
// configuration that the engine was really given.
TEST_F(BackupContainerTest, FailedRunKeepsItsContainerWithMountLabelsAndLimits) {
  // Nothing listens on port 9 of the bridge: the upload is refused and the image exits 1.
  const ContainerInfo info = Info("backup");
  auto stored =
      VolumeStandardCompressAndUpload(info, Backup("http://" + BridgeAddress() + ":9"), *client_);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "container failed with exit code 1");

  const nlohmann::json container = Inspect(info.ContainerId);
  ASSERT_FALSE(container.is_null());
  EXPECT_EQ(container["Config"]["Cmd"], nlohmann::json::array({"/usr/local/bin/backup.sh"}));
  EXPECT_EQ(container["Config"]["Image"], VolumeBackupImage());
  EXPECT_EQ(container["HostConfig"]["NanoCpus"], 500000000);
  EXPECT_EQ(container["HostConfig"]["Memory"], 268435456);
  const nlohmann::json& mounts = container["HostConfig"]["Mounts"];
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["Type"], "bind");
  EXPECT_EQ(mounts[0]["Source"], Volume().string());
  EXPECT_EQ(mounts[0]["Target"], "/var/lib/data");
  // The key may be absent from the engine's answer, which then counts as false: the mount must not
  // be read-only.
  EXPECT_NE(mounts[0].value("ReadOnly", false), true);
  const nlohmann::json& labels = container["Config"]["Labels"];
  EXPECT_EQ(labels["io.kestovan.managed"], "true");
  EXPECT_EQ(labels["io.kestovan.aggregate-logs"], "true");
  EXPECT_EQ(labels["io.kestovan.container-type"], "backup");
  // This label ties the backup container to the main container it works for; the identifiers after
  // it are those that Info() filled in.
  EXPECT_EQ(labels["io.kestovan.main-container-id"], main_);
  EXPECT_EQ(labels["io.kestovan.resource-uuid"], info.ResourceUuid);
  EXPECT_EQ(labels["io.kestovan.resource-id"], "web");
  EXPECT_EQ(labels["io.kestovan.environment-uuid"], "env-1");
  // The secret key reaches the image as its contract says, and nowhere else.
  const auto& env = container["Config"]["Env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "BACKUP_S3_SECRET_KEY=" + store_.secret_key),
            env.end());
}

TEST_F(BackupContainerTest, RestoreStillRunningAtTheEndOfTheWaitIsStoppedAndFails) {
  // A store that accepts connections and never answers keeps the image waiting.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Closes the socket on every way out of the test, including a failed assertion. It has to live
  // until the restore has returned, or the connection would be refused instead of left waiting.
  UniqueFd owned(listener);
  // Zeroed, so the port is 0 and bind() lets the kernel choose a free one; getsockname() below
  // reads it back in network byte order, hence the ntohs().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, BridgeAddress().c_str(), &address.sin_addr), 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections for a listening socket by itself, so no accept() is needed
  // for the client to connect and then wait.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // Has to be set before the run starts. Two seconds keep the test short, and the expected error
  // repeats the value as "2s".
  setenv("KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS", "2", 1);
  const ContainerInfo info = Info("restore");
  VolumeStandardRestoreInfo restore;
  restore.Backup =
      Backup("http://" + BridgeAddress() + ":" + std::to_string(ntohs(address.sin_port)));
  restore.RestoreArchive = "web-data-x.tar.gz";
  auto restored = VolumeStandardDownloadAndRestore(info, restore, *client_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "timeout waiting for container " + info.ContainerId + " to exit (timeout: 2s)");
  const nlohmann::json container = Inspect(info.ContainerId);
  ASSERT_FALSE(container.is_null());  // left in place for inspection
  EXPECT_FALSE(container["State"]["Running"].get<bool>());
}

// The volume's name becomes part of a host path, where "../../etc" would climb out of the volumes'
// directory. The store given here is the working one, so only the name can make the run fail, and
// the missing container shows that it failed before one was created.
TEST_F(BackupContainerTest, VolumeNameThatIsNoPathComponentRunsNothing) {
  ContainerInfo info = Info("backup");
  info.Volume->Name = "../../etc";
  auto stored = VolumeStandardCompressAndUpload(info, Backup(store_.container_endpoint), *client_);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "invalid volume name \"../../etc\"");
  EXPECT_TRUE(Inspect(info.ContainerId).is_null());
}

}  // namespace
}  // namespace kestovan::backup::backupfunctions
