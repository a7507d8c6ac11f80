/*
 * Checks the section merging as pure text, and the writing of remotes by running rclone itself.
 * Each fixture test has its own HOME, so rclone's file lies in a temporary directory and starts
 * out absent. One test copies an archive to an object store and back through the remotes. The
 * others look at the file, the recorded arguments and the log for leaked secrets, refused input
 * and lost updates.
 */
#include "internal/backup/rclone_remotes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/backup/rclone_test_support.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::backup {
namespace {

using test_support::ReadFile;

// Gives the 8-4-4-4-12 shape in lower-case hex. The version and variant digits are random as well,
// so the name check must not insist on particular ones.
std::string RandomUuid() {
  std::random_device device;
  auto hex = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "0123456789abcdef"[device() % 16];
    return out;
  };
  return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
}

TEST(ReplaceIniSections, ReplacesTheNamedSectionsAndKeepsEveryOtherByte) {
  const std::vector<IniSection> sections = {{"u-root", {{"type", "s3"}, {"region", ""}}},
                                            {"u", {{"type", "alias"}, {"remote", "u-root:/b/p"}}}};
  struct Case {
    const char* name;
    std::string existing;
    std::string expected;
  };
  // Written out in full rather than built from `sections`, so that the order, the blank line
  // between sections and the space after "region =" are pinned down.
  const std::string added =
      "[u-root]\ntype = s3\nregion = \n\n[u]\ntype = alias\nremote = u-root:/b/p\n";
  for (const Case& c : std::vector<Case>{
           {"empty file", "", added},
           {"other sections kept as they are", "# mine\n[other]\ntype = local\n  spaced = 1\n",
            "# mine\n[other]\ntype = local\n  spaced = 1\n\n" + added},
           {"no line feed at the end", "[other]\ntype = local",
            "[other]\ntype = local\n\n" + added},
           {"old sections replaced wherever they stand",
            "[u]\ntype = alias\nremote = old\n\n[other]\nx = 1\n\n[ u-root ]\nsecret = old\n",
            "[other]\nx = 1\n\n" + added},
           {"a section named like a prefix stays", "[u-root-2]\nx = 1\n",
            "[u-root-2]\nx = 1\n\n" + added},
       }) {
    EXPECT_EQ(ReplaceIniSections(c.existing, sections), c.expected) << c.name;
  }
}

// HOME is set before each test body. Both the rclone that WriteRcloneRemotes runs and the one a
// test starts must see the same directory, or they would look at different files.
class RcloneRemotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // rclone's per-user file under a HOME of this test's own.
    setenv("HOME", home_.path().c_str(), 1);
  }

  std::filesystem::path ConfigFile() const { return home_ / ".config/rclone/rclone.conf"; }

  test_support::TempDir home_{"rclone-remotes-test"};
};

// No file exists yet, so this also shows that rclone names the path before there is a
// configuration.
TEST_F(RcloneRemotesTest, RclonePathIsTheLastLineOfItsAnswer) {
  auto path = RcloneConfigPath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, ConfigFile().string());
}

TEST_F(RcloneRemotesTest, RemotesLetRcloneCopyUpListAndCopyBack) {
  KESTOVAN_REQUIRE_OBJECT_STORE(store);
  const std::string name = RandomUuid();
  // The random name is part of the store path, so runs that share a bucket do not see each other's
  // objects.
  const std::string path = "remotes-test/" + name;
  // A section of the user's own stays.
  std::filesystem::create_directories(ConfigFile().parent_path());
  std::ofstream(ConfigFile()) << "[mine]\ntype = local\n";

  ASSERT_TRUE(WriteRcloneRemotes(name, TestStoreInfo(store, path)));
  // Written twice: the second write replaces the first.
  auto written = WriteRcloneRemotes(name, TestStoreInfo(store, path));
  ASSERT_TRUE(written) << written.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  // The file was first created by the stream above with ordinary permissions; the replacement must
  // narrow them to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // rclone lists its remotes sorted by name.
  const harness::ProgramResult remotes = Rclone({"listremotes"});
  // The random name starts with a hex digit, which sorts before "m", so "mine" comes last in every
  // run. The exact comparison also shows that the second write left no duplicate.
  EXPECT_EQ(remotes.out, name + ":\n" + name + "-root:\nmine:\n") << remotes.err;
  const harness::ProgramResult shown = Rclone({"config", "show", name});
  EXPECT_NE(shown.out.find("remote = " + name + "-root:/" + store.bucket + "/" + path),
            std::string::npos)
      << shown.out;

  test_support::TempDir work{"rclone-remotes-data"};
  std::ofstream(work / "archive.tar.gz") << "archive bytes";
  // The alias with nothing after the colon is the run's own path, so no bucket or prefix is given.
  ASSERT_EQ(Rclone({"copy", (work / "archive.tar.gz").string(), name + ":"}).status, 0);
  EXPECT_EQ(Rclone({"lsf", name + ":"}).out, "archive.tar.gz\n");
  // It landed in the bucket under the path.
  EXPECT_EQ(Rclone({"lsf", name + "-root:" + store.bucket + "/" + path}).out, "archive.tar.gz\n");
  ASSERT_EQ(Rclone({"copyto", name + ":archive.tar.gz", (work / "back").string()}).status, 0);
  EXPECT_EQ(ReadFile(work / "back"), "archive bytes");
  // Cleans up the objects in the store, which outlive the temporary directories; the result is not
  // checked.
  Rclone({"purge", name + ":"});
}

// The shim notes its arguments and then becomes the real rclone, so the code under test gets true
// answers while each call is recorded.
TEST_F(RcloneRemotesTest, NoSecretReachesAnArgumentListOrTheLog) {
  // A recording rclone ahead of the real one on PATH.
  test_support::TempDir shim{"rclone-shim"};
  const auto argv_log = shim / "argv.log";
  std::ofstream(shim / "rclone") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << argv_log.string()
                                 << "'\nexec /usr/bin/rclone \"$@\"\n";
  std::filesystem::permissions(shim / "rclone", std::filesystem::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (shim.path().string() + ":" + old_path).c_str(), 1);

  test_support::LogCapture logs;
  S3Info info;
  info.Provider = kS3ProviderOther;
  // Nothing needs to listen here, since writing the remotes does not contact the store.
  info.Endpoint = "http://127.0.0.1:1";
  info.AccessKeyID = "AKID";
  info.SecretAccessKey = "very-secret-key";
  info.Bucket = "b";
  info.Path = "p";
  auto written = WriteRcloneRemotes(RandomUuid(), info);
  // Restored ahead of the assertion, because a failed ASSERT returns at once and would leave PATH
  // pointing into a directory about to be removed.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(written) << written.error().message();

  const std::string calls = ReadFile(argv_log);
  // Equality, not a search: any further rclone command, even one without the secret, fails the
  // test.
  EXPECT_EQ(calls, "config file\n");
  EXPECT_EQ(calls.find("very-secret-key"), std::string::npos);
  EXPECT_EQ(logs.Joined().find("very-secret-key"), std::string::npos);
  // Shows that the secret really was written, so its absence above means something.
  EXPECT_NE(ReadFile(ConfigFile()).find("secret_access_key = very-secret-key\n"),
            std::string::npos);
}

TEST_F(RcloneRemotesTest, RefusesNamesThatAreNotUuidsAndValuesWithLineBreaks) {
  S3Info info;
  // Without the check, this value would add a section named "injected" to the file.
  info.Endpoint = "http://127.0.0.1:1\n[injected]\ntype = local";
  auto refused = WriteRcloneRemotes(RandomUuid(), info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid rclone option endpoint: the value holds a line break");
  // The endpoint is cleared so that the carriage return in the path is the sole reason for the
  // next refusal. It reaches the file through the alias's "remote" value.
  info.Endpoint.clear();
  info.Path = "p\rq";
  EXPECT_FALSE(WriteRcloneRemotes(RandomUuid(), info));

  info.Path = "p";
  auto bad_name = WriteRcloneRemotes("x]\n[y", info);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "invalid rclone remote name \"x]\\n[y\"");
  // All three refusals come before the file is touched, so not even an empty one may exist.
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

// Six names written twice give twelve threads that each read and rewrite the same file. A lost
// update would leave a name out, and a failed replacement would leave a section twice.
TEST_F(RcloneRemotesTest, ConcurrentSetUpsLeaveOneWellFormedFile) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back(RandomUuid());
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : names) {
      writers.emplace_back([&, name] {
        S3Info info;
        info.Endpoint = "http://127.0.0.1:1";
        info.Bucket = "b";
        info.Path = name;
        // Failures are counted here and checked after the join, on the test's own thread.
        if (!WriteRcloneRemotes(name, info)) ++failures;
      });
    }
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);

  const harness::ProgramResult remotes = Rclone({"listremotes"});
  ASSERT_EQ(remotes.status, 0) << remotes.err;
  for (const std::string& name : names) {
    for (const std::string& remote : {name + ":", name + "-root:"}) {
      EXPECT_NE(remotes.out.find(remote + "\n"), std::string::npos) << remote;
    }
  }
  const std::string content = ReadFile(ConfigFile());
  // Six names with two sections each make 12 opening brackets; no value written here contains one.
  // Fewer would mean lost sections, more would mean duplicates.
  EXPECT_EQ(std::count(content.begin(), content.end(), '['), 12) << content;
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ConfigFile().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace kestovan::backup
