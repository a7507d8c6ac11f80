/*
 * Runs CheckPathComponent over accepted and refused names and compares the full message of each
 * refusal, so the wording and the quoting are pinned along with the grammar.
 */
#include "internal/metadata/path_component.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::metadata {
namespace {

TEST(CheckPathComponentTest, AcceptsEngineNames) {
  for (std::string value : {"0a1b2c3d-web-1f2e3d4c", "a", "9", "web_1.data-x", "A.B"}) {
    EXPECT_TRUE(CheckPathComponent("container name", value)) << value;
  }
}

TEST(CheckPathComponentTest, RefusesWhatCouldLeaveOrNameTheDirectory) {
  struct Case {
    // A std::string can carry the NUL inside the three-byte "a\0b"; a plain char pointer would end
    // there and test the valid name "a" instead.
    std::string value;
    std::string message;
  };
  // The expected texts show NUL as \x00 and a line break as \n, while the two UTF-8 bytes of é
  // stay as they are.
  const Case cases[] = {
      {"", R"(invalid container name "")"},
      {".", R"(invalid container name ".")"},
      {"..", R"(invalid container name "..")"},
      {"../etc", R"(invalid container name "../etc")"},
      {"a/b", R"(invalid container name "a/b")"},
      {"/", R"(invalid container name "/")"},
      {std::string("a\0b", 3), R"(invalid container name "a\x00b")"},
      {".hidden", R"(invalid container name ".hidden")"},
      {"-rf", R"(invalid container name "-rf")"},
      {"_x", R"(invalid container name "_x")"},
      {"a b", R"(invalid container name "a b")"},
      {"web\n", R"(invalid container name "web\n")"},
      {"caf\xc3\xa9", R"(invalid container name "café")"},
  };
  for (const auto& c : cases) {
    auto result = CheckPathComponent("container name", c.value);
    // Has to stop the test on success, since error() is read next.
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(CheckPathComponentTest, NamesTheKindOfValue) {
  EXPECT_EQ(CheckPathComponent("volume name", "..").error().message(),
            R"(invalid volume name "..")");
}

}  // namespace
}  // namespace kestovan::metadata
