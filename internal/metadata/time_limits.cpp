/*
 * Reads each time limit from its variable through one shared parser, which falls back to a default
 * for anything but a complete number in range. Nothing is cached, so a changed variable counts
 * from the next call.
 */
#include "internal/metadata/time_limits.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kestovan::metadata {
namespace {

// The variable's whole number of seconds when it holds one of at least `least`, else
// `fallback`.
std::chrono::seconds Seconds(const char* name, int64_t fallback, int64_t least) {
  const char* raw = std::getenv(name);
  const std::string_view text = raw != nullptr ? raw : "";
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no blanks and stops at the first character that does not fit: "10s" parses as
  // 10 but ends before the "s", so it is not whole. A number too large for int64_t sets error.
  const bool whole = !text.empty() && error == std::errc() && end == text.data() + text.size();
  // With least 1, "0" gives the fallback; with least 0 it is taken as it is.
  return std::chrono::seconds(whole && value >= least ? value : fallback);
}

}  // namespace

std::chrono::seconds StopTimeLimit() { return Seconds("KESTOVAN_STOP_TIMEOUT_SECONDS", 30, 1); }

std::chrono::seconds HostCommandTimeLimit() {
  return Seconds("KESTOVAN_HOST_COMMAND_TIMEOUT_SECONDS", 300, 1);
}

std::chrono::seconds ProvisionerCommandTimeLimit() {
  return Seconds("KESTOVAN_PROVISIONER_COMMAND_TIMEOUT_SECONDS", 1800, 1);
}

std::chrono::seconds BackupContainerTimeLimit() {
  return Seconds("KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS", 60, 1);
}

std::chrono::seconds BackupScriptTimeLimit() {
  return Seconds("KESTOVAN_BACKUP_SCRIPT_TIMEOUT_SECONDS", 0, 0);
}

}  // namespace kestovan::metadata
