#include "internal/docker/lifecycle/result_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::docker {
namespace {

// What each pattern yields from `output` fed in pieces of `step` bytes: the value, or
// "error: <message>".
std::vector<std::string> Scan(const std::vector<const RE2*>& patterns, std::string_view output,
                              size_t step) {
  ResultLineScanner scanner(patterns);
  for (size_t at = 0; at < output.size(); at += step) scanner.Feed(output.substr(at, step));
  scanner.Finish();
  std::vector<std::string> values;
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto value = scanner.Value(i);
    values.push_back(value ? *value : "error: " + value.error().message());
  }
  return values;
}

// Pieces of one byte, of a few bytes (lines split anywhere) and the whole output at once.
std::vector<size_t> Steps(std::string_view output) { return {1, 7, output.size() + 1}; }

TEST(ResultLines, FirstMatchingLineOfTheWholeOutputWhereverThePiecesEnd) {
  const RE2 size(R"(^RESULT_SIZE_BYTES=(\d*)$)");
  const std::string longLine(70 * 1024, 'x');
  struct Case {
    std::string output;
    std::string value;
  } cases[] = {
      {"start\nRESULT_SIZE_BYTES=1024\n", "1024"},
      {"RESULT_SIZE_BYTES=1024\r\nRESULT_SIZE_BYTES=2048\n", "1024"},
      {"RESULT_SIZE_BYTES=", ""},
      {"\n\nRESULT_SIZE_BYTES=3\r", "3"},
      {"nothing here\n", "error: value not found in container output"},
      {"", "error: value not found in container output"},
      {longLine + "\nRESULT_SIZE_BYTES=1\n", "error: failed to get container logs"},
      {"RESULT_SIZE_BYTES=7\n" + longLine + "\n", "7"},
      // The 64 KiB rule counts a line with its line feed.
      {std::string(65535, 'x') + "\nRESULT_SIZE_BYTES=2\n", "2"},
      {std::string(65536, 'x') + "\nRESULT_SIZE_BYTES=2\n", "error: failed to get container logs"},
      {"RESULT_SIZE_BYTES=5\n" + std::string(65536, 'x'), "5"},
      // Whatever follows the first match, however long, is not read.
      {"RESULT_SIZE_BYTES=9\n" + std::string(3 << 20, 'y'), "9"},
  };
  for (const auto& c : cases) {
    for (size_t step : Steps(c.output)) {
      EXPECT_EQ(Scan({&size}, c.output, step), std::vector<std::string>{c.value})
          << c.output.substr(0, 40) << " in pieces of " << step;
    }
  }
  const RE2 noGroup("RESULT_SIZE_BYTES=\\d+");
  EXPECT_EQ(Scan({&noGroup}, "RESULT_SIZE_BYTES=1\n", 1),
            std::vector<std::string>{"error: value not found in container output"});
}

TEST(ResultLines, EachValueFromItsOwnFirstLine) {
  const RE2 name("RESULT_ARCHIVE_NAME=(.+)");
  const RE2 size("RESULT_SIZE_BYTES=(\\d+)");
  const std::string filler(3 << 20, 'f');
  struct Case {
    std::string output;
    std::vector<std::string> values;
  } cases[] = {
      // Far apart, either order, later copies ignored.
      {"RESULT_ARCHIVE_NAME=real.tar.gz\n" + std::string(100, '\n') + "RESULT_SIZE_BYTES=42\n" +
           "RESULT_ARCHIVE_NAME=forged.tar.gz\nRESULT_SIZE_BYTES=7\n",
       {"real.tar.gz", "42"}},
      {"RESULT_SIZE_BYTES=42\nlisting\nRESULT_ARCHIVE_NAME=real.tar.gz\nRESULT_SIZE_BYTES=7\n",
       {"real.tar.gz", "42"}},
      // One value found before a line over the limit keeps it; the other fails.
      {"RESULT_ARCHIVE_NAME=a\n" + filler + "\nRESULT_SIZE_BYTES=1\n",
       {"a", "error: failed to get container logs"}},
      {"RESULT_SIZE_BYTES=1\n", {"error: value not found in container output", "1"}},
  };
  for (const auto& c : cases) {
    for (size_t step : Steps(c.output)) {
      EXPECT_EQ(Scan({&name, &size}, c.output, step), c.values)
          << c.output.substr(0, 40) << " in pieces of " << step;
    }
  }
}

}  // namespace
}  // namespace kestovan::docker
