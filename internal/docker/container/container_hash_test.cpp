/*
 * Checks which parts of a service description change its hash, and how the stored hash behaves on
 * disk and in memory. The first test works on descriptions alone. The others use a fixture that
 * points the data directory at a temporary place, so real files are written, blocked and removed
 * there. The table in memory belongs to the process and outlives the fixture, which is why the
 * tests that store a hash use different container names.
 */
#include "internal/docker/container/container_hash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/docker/container/host_files.hpp"
#include "internal/metadata/settings.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

// The link has a replica and the volume a backup bucket, so that the cases below can change these
// nested fields, which the hash leaves out, next to fields of the same link and volume that count.
openapi::ListServicesResponseService Service() {
  openapi::ListServicesResponseService service;
  service.ServiceUuid = "5e6f7a8b-0000-4000-8000-000000000001";
  service.ServiceId = "web";
  service.JobId = "job-1";
  service.Status = "PENDING";
  service.ServiceConfiguration.Docker.Image = "team/web";
  service.ServiceConfiguration.Docker.ImageVersion = "1";
  openapi::ListServicesResponseServiceLink link;
  link.ToServiceId = "db";
  link.Replicas = {{.PrivateIp = "10.0.0.7"}};
  service.Links = {link};
  openapi::ServiceVolumeSchema volume;
  volume.Name = "data";
  volume.Path = "/data";
  volume.BackupConfiguration.S3BucketName = "bucket";
  service.Volumes = {volume};
  service.Replicas = {{.PrivateIp = "10.0.0.5"}};
  return service;
}

// A failed computation is reported here and gives an empty text, so the calling test goes on
// without reading a missing value.
std::string Hash(const openapi::ListServicesResponseService& service) {
  auto hash = computeServiceHash(service);
  EXPECT_TRUE(hash.has_value());
  return hash.value_or("");
}

// What changes while the container stays the same leaves the hash alone; what the container
// is made of changes it.
TEST(ContainerHashTest, OnlyTheContainersMakingChangesTheHash) {
  const auto base = Service();
  const std::string hash = Hash(base);
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(hash.find_first_not_of("0123456789"), std::string::npos) << hash;
  // Along with the check for digits this pins the plain decimal form: no sign and no leading
  // zeros. The hash is compared as text, so "07" and "7" would count as different.
  EXPECT_TRUE(hash == "0" || hash[0] != '0') << hash;

  struct Case {
    const char* what;
    void (*change)(openapi::ListServicesResponseService&);
    bool changes;
  };
  // The last field says whether the hash must differ. Links and volumes appear on both sides:
  // clearing a link's replicas keeps the hash, while changing its port gives a new one.
  const Case cases[] = {
      {"replicas", [](auto& s) { s.Replicas.push_back({.PrivateIp = "10.0.0.9"}); }, false},
      {"status", [](auto& s) { s.Status = "DONE"; }, false},
      {"jobId", [](auto& s) { s.JobId = "job-2"; }, false},
      {"count", [](auto& s) { s.Count = 4; }, false},
      {"links.replicas", [](auto& s) { s.Links[0].Replicas.clear(); }, false},
      {"volumes.backupConfiguration",
       [](auto& s) { s.Volumes[0].BackupConfiguration.S3BucketName = "other"; }, false},
      {"serviceName", [](auto& s) { s.ServiceName = "renamed"; }, false},
      {"image", [](auto& s) { s.ServiceConfiguration.Docker.Image = "team/api"; }, true},
      {"version", [](auto& s) { s.ServiceConfiguration.Docker.ImageVersion = "2"; }, true},
      {"link port", [](auto& s) { s.Links[0].ToServicePort = 5433; }, true},
      {"volume path", [](auto& s) { s.Volumes[0].Path = "/srv"; }, true},
      {"cpu", [](auto& s) { s.CpuLimit = 500; }, true},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so a difference in the hash comes from that one change and
    // not from earlier ones.
    auto changed = base;
    c.change(changed);
    EXPECT_EQ(Hash(changed) != hash, c.changes) << c.what;
  }
}

// Gives each test a data directory of its own and removes it afterwards. SetUp does not create the
// directory; the code under test makes it with the first file, and the last test depends on that.
class HashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kestovan-hash-" + std::to_string(::getpid()));
    // Set before Init so that the hash files end up below dir_, where File() looks for them.
    setenv("KESTOVAN_DATA_DIR", dir_.c_str(), 1);
    metadata::Init();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name) const { return dir_ / "containers" / name / "hash"; }

  std::filesystem::path dir_;
};

TEST_F(HashFileTest, HoldsTheDigitsAndOneLineFeed) {
  const std::string name = "0a1b2c3d-web-4e5f6a7b";
  EXPECT_FALSE(getContainerHash(name).has_value());
  ASSERT_TRUE(writeContainerHash(name, "1234567890").has_value());
  EXPECT_EQ(ReadHostFile(File(name)).value_or(""), "1234567890\n");
  struct stat st;
  ASSERT_EQ(::stat(File(name).c_str(), &st), 0);
  // The write bits of group and others are masked out, so 0664 passes like 0644, while a missing
  // read bit or an added execute bit fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  EXPECT_EQ(getContainerHash(name).value_or(""), "1234567890");

  // Written by hand with white space around the same digits.
  std::ofstream(File(name)) << " \n\t1234567890 \n\n";
  EXPECT_EQ(getContainerHash(name).value_or(""), "1234567890");

  ASSERT_TRUE(deleteContainerHash(name).has_value());
  EXPECT_FALSE(std::filesystem::exists(File(name)));
  EXPECT_TRUE(deleteContainerHash(name).has_value());  // already gone
}

// A hash file that cannot be written (a directory blocks its place, as a full disk would refuse
// it): the hash stored last stands in for it, and is written out once the place is free. A
// deletion forgets it, and a container this process never stored one for has none.
TEST_F(HashFileTest, TheHashStoredLastStandsInForAFileThatCannotBeWritten) {
  const std::string name = "0a1b2c3d-kept-4e5f6a7b";
  const std::filesystem::path file = File(name);
  // Puts a directory that is not empty where the file belongs. A file cannot be renamed over it,
  // so the write fails whatever rights the test runs with.
  std::filesystem::create_directories(file / "blocked");
  EXPECT_EQ(restoreContainerHash(name), "");

  // The write reports its failure, yet it has already put the hash in memory; the next lines show
  // that the file is still unreadable and the hash available.
  EXPECT_FALSE(writeContainerHash(name, "1234567890").has_value());
  EXPECT_FALSE(getContainerHash(name).has_value());
  EXPECT_EQ(restoreContainerHash(name), "1234567890");
  // The restore above tried to write the file too; the obstacle must still be there afterwards,
  // neither removed nor replaced.
  EXPECT_TRUE(std::filesystem::is_directory(file));

  std::filesystem::remove_all(file);
  // With the place free, the same call returns the same hash and this time also leaves the file
  // behind.
  EXPECT_EQ(restoreContainerHash(name), "1234567890");
  EXPECT_EQ(ReadHostFile(file).value_or(""), "1234567890\n");

  ASSERT_TRUE(deleteContainerHash(name).has_value());
  EXPECT_EQ(restoreContainerHash(name), "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Writing the kept hash out again is no new hash: the log says which one was used, and only
// that.
TEST_F(HashFileTest, AHashWrittenAgainFromMemoryIsNotLoggedAsSetAgain) {
  const std::string name = "0a1b2c3d-again-4e5f6a7b";
  ASSERT_TRUE(writeContainerHash(name, "1234567890").has_value());
  // Removes the file behind the code's back, so the entry in memory stays; deleteContainerHash
  // would have dropped both.
  std::filesystem::remove_all(File(name));

  // Started after the first write, whose "Setting hash" line would otherwise be among the captured
  // ones and fail the exact comparison below.
  test_support::LogCapture log;
  EXPECT_EQ(restoreContainerHash(name), "1234567890");
  EXPECT_EQ(ReadHostFile(File(name)).value_or(""), "1234567890\n");
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[Hash] Using the hash kept in memory for container " + name});
  ASSERT_TRUE(deleteContainerHash(name).has_value());
}

TEST_F(HashFileTest, AContainerThatIsGoneLeavesNeitherItsDirectoryNorItsKeptHash) {
  const std::string name = "0a1b2c3d-gone-4e5f6a7b";
  ASSERT_TRUE(writeContainerHash(name, "1234567890").has_value());
  const std::filesystem::path dir = std::filesystem::path(File(name)).parent_path();
  // A second file beside the hash shows that the whole directory goes; removing the hash file
  // alone would leave this one and the directory.
  std::ofstream(dir / "jobId") << "job-1";

  ASSERT_TRUE(deleteContainerMetadata(name).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Empty although a hash was stored by this process: the entry in memory went with the directory,
  // so a new container of that name does not inherit it.
  EXPECT_EQ(restoreContainerHash(name), "");
  EXPECT_TRUE(deleteContainerMetadata(name).has_value());  // already gone
}

TEST_F(HashFileTest, RefusesNamesThatLeaveTheDirectory) {
  // The second name starts like an ordinary one but climbs two levels and would end up beside the
  // containers directory. The empty name would stand for that directory itself, which
  // deleteContainerMetadata would then remove with everything in it.
  for (const std::string name : {"..", "0a1b2c3d-x/../../..-1f2e3d4c", ""}) {
    auto written = writeContainerHash(name, "1");
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_TRUE(written.error().message().starts_with("invalid container name")) << name;
    EXPECT_FALSE(deleteContainerHash(name).has_value());
    EXPECT_FALSE(deleteContainerMetadata(name).has_value());
  }
  // Nothing was created at all: the names were refused before any directory was made, and SetUp
  // makes none.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

}  // namespace
}  // namespace kestovan::docker
