/*
 * These tests run the file-writing and volume-path functions against a real temporary directory
 * and check what ends up on disk. The fixture points KESTOVAN_DATA_DIR and HOME below one
 * directory named after the process, so service files and both kinds of created volume directory
 * land there, and removes it after each test. Ownership changes go to an executor that records its
 * calls and copies the file, so the exact argument list can be checked without changing an owner.
 */
#include "internal/docker/container/service_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/docker/container/host_files.hpp"
#include "internal/metadata/settings.hpp"
#include "tests/support/docker/lifecycle_test_fakes.hpp"

namespace kestovan::docker {
namespace {

namespace fs = std::filesystem;

// Records each call; "moves" the source into place as the host program would, unless told to
// fail.
class RecordingExecutor : public CommandExecutor {
 public:
  struct Call {
    std::string command;
    std::vector<std::string> args;
  };
  // The call is recorded before `fail` is looked at, so a failing run still counts in `calls`. The
  // first argument is the source and the second the target. It copies rather than renames, so the
  // source is still there afterwards and the caller has to remove it.
  Result<> Execute(const std::string& command, const std::vector<std::string>& args) override {
    calls.push_back({command, args});
    if (fail) return Fail(Error("exit status 1"));
    fs::copy_file(args.at(0), args.at(1), fs::copy_options::overwrite_existing);
    return {};
  }
  std::vector<Call> calls;
  bool fail = false;
};

class ServiceFilesTest : public ::testing::Test {
 protected:
  // The environment is set before metadata::Init(), so whatever that reads from it already points
  // below root_. The umask is fixed because it takes bits from a mode given at creation: under
  // 022, 0666 would become 0644.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kestovan-files-" + std::to_string(::getpid()));
    setenv("KESTOVAN_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    metadata::Init();
    ::umask(022);
  }
  void TearDown() override { fs::remove_all(root_); }

  // `content` is stored as given, so callers pass it already in base64.
  static openapi::ServiceFile File(const std::string& uuid, const std::string& content,
                                   const std::string& perms) {
    openapi::ServiceFile file;
    file.Uuid = uuid;
    file.Content = content;
    file.Path = "/etc/app/" + uuid;
    file.Perms = perms;
    return file;
  }
  // The mask 07777 keeps the setuid, setgid and sticky bits, so a file left at 04755 cannot pass
  // for 0755.
  static mode_t Mode(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path root_;
  const std::string main_ = "0a1b2c3d-web-4e5f6a7b";
};

TEST_F(ServiceFilesTest, WrittenUnderTheMainContainerWithTheirModes) {
  auto interpolation = interpolations::Interpolation::New();
  interpolation.Add("NAME", "world");
  // "hello %NAME%\n" and "raw %NAME%".
  auto greeting = File("1a2b3c4d-0000", "aGVsbG8gJU5BTUUlCg==", "644");
  // Only this file asks for interpolation; the second one also holds %NAME% and must keep it as it
  // stands.
  greeting.Interpolate = true;
  // The Perms cover each case of the mode rule: valid octal, not octal ("abc" gives 0600), bits
  // above 0777 (4755 & 0777 is 0755) and empty (0600). The uuids cover the name on disk:
  // "1a2b3c4d-0000" is cut to "1a2b3c4d", while "plain" has no dash and stays whole.
  const std::vector<openapi::ServiceFile> files = {
      greeting, File("plain", "cmF3ICVOQU1FJQ==", "abc"), File("5e6f-x", "", "4755"),
      File("9a8b7c6d", "", "")};
  // The volume directory does not exist before the first run.
  auto volumes = createFiles(files, main_, interpolation, nullptr);
  ASSERT_TRUE(volumes.has_value()) << volumes.error().message();

  const fs::path dir = root_ / "data/volumes" / main_;
  EXPECT_EQ(ReadHostFile(dir / "1a2b3c4d").value_or(""), "hello world\n");
  EXPECT_EQ(ReadHostFile(dir / "plain").value_or(""), "raw %NAME%");
  EXPECT_EQ(Mode(dir / "1a2b3c4d"), 0644u);
  EXPECT_EQ(Mode(dir / "plain"), 0600u);
  EXPECT_EQ(Mode(dir / "5e6f"), 0755u);  // setuid dropped
  EXPECT_EQ(Mode(dir / "9a8b7c6d"), 0600u);

  ASSERT_EQ(volumes->size(), 4u);
  // The record carries the whole uuid as its Name and the Perms text as given; only the path on
  // the host uses the shortened name.
  EXPECT_EQ((*volumes)[0].Name, "1a2b3c4d-0000");
  EXPECT_EQ((*volumes)[0].Path, "/etc/app/1a2b3c4d-0000");
  EXPECT_EQ((*volumes)[0].FullHostPath, (dir / "1a2b3c4d").string());
  EXPECT_EQ((*volumes)[0].DirectoryPerms, "644");

  // A file that exists keeps its mode and gets the new content.
  auto again = files;
  again[1].Content = "bmV3";
  // Perms that differ from the first run make the check below meaningful: the file must still have
  // the 0600 it got when it was created.
  again[1].Perms = "666";
  ASSERT_TRUE(createFiles(again, main_, interpolation, nullptr).has_value());
  EXPECT_EQ(ReadHostFile(dir / "plain").value_or(""), "new");
  EXPECT_EQ(Mode(dir / "plain"), 0600u);
}

TEST_F(ServiceFilesTest, OwnedFilesGoThroughTheOwnerProgram) {
  auto owned = File("1a2b3c4d-0000", "c2VjcmV0", "600");
  owned.UserId = "1000";
  auto group = File("2b3c4d5e", "eA==", "640");
  group.GroupId = "50";
  auto mine = File("3c4d5e6f", "eQ==", "640");
  RecordingExecutor executor;
  auto volumes =
      createFiles({owned, group, mine}, main_, interpolations::Interpolation::New(), &executor);
  ASSERT_TRUE(volumes.has_value()) << volumes.error().message();

  const std::string dir = (root_ / "data/volumes" / main_).string();
  // Three files give two calls, since `mine` has neither a user nor a group and is written without
  // the owner program.
  ASSERT_EQ(executor.calls.size(), 2u);
  EXPECT_EQ(executor.calls[0].command, "/opt/kestovan/bin/kestovan-chown");
  // The arguments are source, target, user and group. The half of the owner that a file leaves
  // empty is passed as "root".
  EXPECT_EQ(executor.calls[0].args,
            (std::vector<std::string>{dir + "/1a2b3c4d.tmp", dir + "/1a2b3c4d", "1000", "root"}));
  EXPECT_EQ(executor.calls[1].args,
            (std::vector<std::string>{dir + "/2b3c4d5e.tmp", dir + "/2b3c4d5e", "root", "50"}));
  EXPECT_EQ(ReadHostFile(dir + "/1a2b3c4d").value_or(""), "secret");
  EXPECT_FALSE(fs::exists(dir + "/1a2b3c4d.tmp"));
  EXPECT_EQ((*volumes)[0].DirectoryOwner.UserId, "1000");
  EXPECT_EQ((*volumes)[1].DirectoryOwner.GroupId, "50");

  // The target is still there from the first run. The error must name that target rather than the
  // temporary file, and the temporary file must be gone although the move failed.
  executor.fail = true;
  auto failed = createFiles({owned}, main_, interpolations::Interpolation::New(), &executor);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to change ownership of file " + dir + "/1a2b3c4d: exit status 1");
  EXPECT_FALSE(fs::exists(dir + "/1a2b3c4d.tmp"));

  // Without an executor (lb and server hosts) the file is written directly.
  ASSERT_TRUE(createFiles({owned}, main_, interpolations::Interpolation::New(), nullptr));
  // Two calls come from the first run and one from the failed run; the run without an executor
  // adds none.
  EXPECT_EQ(executor.calls.size(), 3u);
}

TEST_F(ServiceFilesTest, RefusedNamesAndUndecodableContentTouchNothing) {
  // The file name is checked after the cut at the first "-": "..-1" becomes ".." and "-leading"
  // becomes empty, and both are refused. The last two cases use the valid name "ok", so only the
  // container name or the content can fail.
  const struct {
    std::string uuid, content, main, error;
  } cases[] = {
      {"../../../etc/cron.d/x", "eA==", main_, "invalid file name"},
      {"..-1", "eA==", main_, "invalid file name"},
      {"-leading", "eA==", main_, "invalid file name"},
      {"ok", "eA==", "0a1b2c3d-x/../../..-1f2e3d4c", "invalid container name"},
      {"ok", "not base64!", main_, "failed to decode file content: illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto files = createFiles({File(c.uuid, c.content, "")}, c.main,
                             interpolations::Interpolation::New(), nullptr);
    ASSERT_FALSE(files.has_value()) << c.uuid;
    EXPECT_TRUE(files.error().message().starts_with(c.error)) << files.error().message();
  }
  // A missing data directory shows that names are checked and content is decoded before the first
  // directory is made.
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(ServiceFilesTest, VolumeHostPaths) {
  // FullHostPath wins over Name and comes back unchanged.
  auto full = ComputeVolumeHostPath({.FullHostPath = "/var/run/thing.sock", .Name = "x"}, main_);
  EXPECT_EQ(full.value_or(""), "/var/run/thing.sock");

  // The shared volume's uuid wins over Name too, and its directory lies under HOME rather than the
  // data directory.
  auto shared = ComputeVolumeHostPath({.PersistentSharedVolumeUuid = "psv-1", .Name = "x"}, main_);
  EXPECT_EQ(shared.value_or(""),
            (root_ / "home/.kestovan/persistent-shared-volumes/psv-1/data").string());
  EXPECT_TRUE(fs::is_directory(*shared));

  auto named = ComputeVolumeHostPath({.Name = "data"}, main_);
  EXPECT_EQ(named.value_or(""), (root_ / "data/volumes" / main_ / "data").string());
  EXPECT_EQ(Mode(*named), 0755u);

  // An empty name, a parent reference and a separator are each refused as a path component; the
  // last entry shows that the uuid gets the same check as the name.
  for (const VolumeHostPath& bad :
       {VolumeHostPath{.Name = ""}, VolumeHostPath{.Name = ".."}, VolumeHostPath{.Name = "a/b"},
        VolumeHostPath{.PersistentSharedVolumeUuid = "../x"}}) {
    auto refused = ComputeVolumeHostPath(bad, main_);
    ASSERT_FALSE(refused.has_value()) << bad.Name << bad.PersistentSharedVolumeUuid;
    EXPECT_TRUE(refused.error().message().starts_with("invalid ")) << refused.error().message();
  }

  // This makes the same layout that ComputeVolumeHostPath gives for a shared volume, with "data"
  // below the uuid.
  CreatePersistentSharedVolumeDataPath("psv-2");
  EXPECT_TRUE(fs::is_directory(root_ / "home/.kestovan/persistent-shared-volumes/psv-2/data"));
}

}  // namespace
}  // namespace kestovan::docker
