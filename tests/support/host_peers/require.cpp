/*
 * Checks whether a program is on PATH and whether the test runs as root, giving a reason when not
 * and nullopt when all is well.
 */
#include "tests/support/host_peers/require.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace kestovan::host_peers {

std::optional<std::string> ProgramMissing(std::string_view program, std::string_view package) {
  // `command` is built into the shell, hence sh -c.
  auto found = harness::RunProgram({"sh", "-c", fmt::format("command -v {}", program)});
  if (found.status == 0) return std::nullopt;
  return fmt::format("{} is not installed (Debian package {}; scripts/install-deps)", program,
                     package);
}

std::optional<std::string> RootMissing(std::string_view what) {
  if (::geteuid() == 0) return std::nullopt;
  return fmt::format("{} needs root", what);
}

}  // namespace kestovan::host_peers
