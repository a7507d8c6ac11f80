#include "internal/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/base/file_io.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan {
namespace {

// A value from outside cannot start a line of its own, nor reach the terminal as a control
// sequence; a final newline is the line's own end.
TEST(LogTest, ControlCharactersInsideALineAreEscaped) {
  struct Case {
    std::string message, logged;
  };
  const Case cases[] = {
      {"job a\r\n2026/12/16 10:00:00 [SSE] forged", "job a\\r\\n2026/12/16 10:00:00 [SSE] forged"},
      {"one\n", "one"},
      {"one\n\n", "one\\n"},
      {"bell\a esc\x1b[2J del\x7f", "bell\\x07 esc\\x1b[2J del\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\tstays, as do \\n and \xc3\xa9", "tab\tstays, as do \\n and \xc3\xa9"},
  };
  test_support::LogCapture logs;
  for (const auto& c : cases) log::Print(c.message);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].logged);
}

TEST(LogTest, StandardErrorGetsOneLinePerMessage) {
  char path[] = "/tmp/kestovan-log-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file.valid());
  ::unlink(path);
  UniqueFd saved(::dup(STDERR_FILENO));
  ASSERT_EQ(::dup2(file.get(), STDERR_FILENO), STDERR_FILENO);
  log::Printf("value: {}", "x\ry\nz");
  ::dup2(saved.get(), STDERR_FILENO);

  std::string written;
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  ASSERT_EQ(ReadAll(file.get(), &written), 0);
  // "YYYY/MM/DD HH:MM:SS " then the escaped message and one line end.
  ASSERT_EQ(written.size(), 20 + std::string("value: x\\ry\\nz\n").size()) << written;
  EXPECT_EQ(written.substr(20), "value: x\\ry\\nz\n");
}

}  // namespace
}  // namespace kestovan
