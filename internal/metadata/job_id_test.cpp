/*
 * Runs the job-id functions against real files below a temporary directory, checking content,
 * permission bits, error texts and refused names. The fixture redirects the data directory through
 * an environment variable and calls Init after each change, so the settings follow it. Some tests
 * write or read the file directly, so storing and loading are also checked apart from each other.
 */
#include "internal/metadata/job_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/metadata/settings.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::metadata {
namespace {

namespace fs = std::filesystem;

// Points the data directory at a fresh temporary directory for the test.
class JobIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KESTOVAN_DATA_DIR");
    // Copied before setenv, which may invalidate the pointer getenv returned; nullopt keeps "not
    // set" apart from "set but empty" for TearDown.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("KESTOVAN_DATA_DIR", (root_ / "data").c_str(), 1);
    Init();
  }
  void TearDown() override {
    if (saved_) {
      setenv("KESTOVAN_DATA_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("KESTOVAN_DATA_DIR");
    }
    // Run again after the variable is restored, so that later tests do not keep the path of this
    // test's directory.
    Init();
  }

  fs::path JobIdFile(const std::string& name) const {
    return root_ / "data" / "containers" / name / "jobId";
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  test_support::TempDir temp_{"kestovan-jobid"};
  // Initialised from temp_, which must therefore stay declared above it.
  const fs::path root_ = temp_.path();
  std::optional<std::string> saved_;
};

TEST_F(JobIdTest, WritesTheIdAndALineEndWithItsDirectories) {
  ASSERT_TRUE(SetContainerJobId("0a1b2c3d-web-1f2e3d4c", "job-42"));
  const auto file = JobIdFile("0a1b2c3d-web-1f2e3d4c");
  EXPECT_EQ(Read(file), "job-42\n");
  struct stat st;
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // 0755 less the umask: never group or world writable
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 0133 covers execute for the owner and write and execute for group and others, none of which
  // 0644 contains; a stricter umask only clears more bits and still passes.
  EXPECT_EQ(st.st_mode & 0133, 0u);  // 0644 less the umask

  auto id = GetContainerJobId("0a1b2c3d-web-1f2e3d4c");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "job-42");
}

TEST_F(JobIdTest, ASecondWriteReplacesTheWholeContent) {
  ASSERT_TRUE(SetContainerJobId("web", "a-much-longer-first-id"));
  // The second id is shorter on purpose: overwriting in place without truncation would leave the
  // tail of the first one behind.
  ASSERT_TRUE(SetContainerJobId("web", "short"));
  EXPECT_EQ(Read(JobIdFile("web")), "short\n");
}

TEST_F(JobIdTest, ReadingTrimsWhiteSpace) {
  fs::create_directories(JobIdFile("web").parent_path());
  // Written by hand, since SetContainerJobId would add only a line end and leave the leading white
  // space untested.
  std::ofstream(JobIdFile("web")) << "\t job-7  \n\n";
  auto id = GetContainerJobId("web");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "job-7");
}

TEST_F(JobIdTest, AMissingFileIsAnErrorWithAnEmptyId) {
  auto id = GetContainerJobId("web");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "open " + JobIdFile("web").string() + ": no such file or directory");
}

TEST_F(JobIdTest, AFileInTheWayOfTheDirectoryIsReported) {
  fs::create_directories(root_ / "data" / "containers");
  // A regular file stands where the container's directory belongs, so the store fails at mkdir and
  // never gets to "jobId".
  std::ofstream(root_ / "data" / "containers" / "web") << "not a directory";
  auto result = SetContainerJobId("web", "job");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "mkdir " + (root_ / "data" / "containers" / "web").string() + ": not a directory");
}

TEST_F(JobIdTest, NamesThatWouldLeaveTheDirectoryAreRefusedBeforeAnyFileIsTouched) {
  for (const std::string name : {"..", "../escape", "", "a/b", "."}) {
    auto written = SetContainerJobId(name, "job");
    ASSERT_FALSE(written) << name;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(written.error().message().rfind("invalid container name ", 0), 0u);
    EXPECT_FALSE(GetContainerJobId(name)) << name;
  }
  // The fresh root has no data directory yet, so its absence shows that no refused name got as far
  // as creating directories.
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

}  // namespace
}  // namespace kestovan::metadata
