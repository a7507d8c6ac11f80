/*
 * Runs directory creation and file replacement against real temporary directories, and checks
 * contents, permission bits and error texts. Slurp and ModeOf read the results back without the
 * code under test.
 */
#include "internal/base/host_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan {
namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

mode_t ModeOf(const std::filesystem::path& path) {
  // Zeroed, so a failed stat yields mode 0, which matches none of the expected modes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(MakeDirectoriesTest, CreatesParentsAcceptsExistingAndRefusesAFileInTheWay) {
  test_support::TempDir dir;
  const std::string nested = (dir / "a/b/c").string();
  ASSERT_TRUE(MakeDirectories(nested, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(MakeDirectories(nested, 0755));

  std::ofstream(dir / "file") << "x";
  // mkdir of "file" gives EEXIST, but stat finds no directory, so the error names that parent
  // rather than "file/sub".
  auto blocked = MakeDirectories((dir / "file/sub").string(), 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (dir / "file").string() + ": not a directory");
}

TEST(ReplaceFileTest, WritesTheWholeContentWithExactlyTheModeAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const auto path = dir / "keys";
  { std::ofstream(path) << "old content that is longer than the new one"; }
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(ReplaceFile(path.string(), "new\n", 0600));
  EXPECT_EQ(Slurp(path), "new\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // With empty content WriteAll makes no write call, yet the rename must still empty the file.
  ASSERT_TRUE(ReplaceFile(path.string(), "", 0644));
  EXPECT_EQ(Slurp(path), "");
  EXPECT_EQ(ModeOf(path), 0644u);
  // A leftover temporary file would make the count 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFileTest, AMissingDirectoryFailsWithThePath) {
  test_support::TempDir dir;
  const std::string path = (dir / "missing/keys").string();
  auto written = ReplaceFile(path, "x", 0600);
  ASSERT_FALSE(written);
  // Only the start and end are compared, because mkostemp may have filled in the characters
  // between them.
  EXPECT_TRUE(
      written.error().message().starts_with("open " + (dir / "missing/.keys.tmp-").string()))
      << written.error().message();
  EXPECT_TRUE(written.error().message().ends_with(": no such file or directory"));
}

}  // namespace
}  // namespace kestovan
