/*
 * Splits a name into views at each dash and decides by the position of its parts, with no
 * allocation beyond the vector of views. Both public tests share the splitter and the eight-digit
 * check, and both need such a part at the front.
 */
#include "internal/metadata/container_id.hpp"

#include <vector>

namespace kestovan::metadata {
namespace {

bool IsHex8(std::string_view part) {
  if (part.size() != 8) return false;
  for (char c : part) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string_view> SplitAtDash(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dash = name.find('-');
    // Without a dash this takes the whole rest, so an empty name yields one empty part and front()
    // is valid.
    parts.push_back(name.substr(0, dash));
    if (dash == std::string_view::npos) return parts;
    name.remove_prefix(dash + 1);
  }
}

}  // namespace

bool IsKestovanContainerId(std::string_view name) {
  const auto parts = SplitAtDash(name);
  const size_t n = parts.size();
  if (name.find("-side-task-") == std::string_view::npos) {
    return n >= 3 && IsHex8(parts.front()) && IsHex8(parts.back());
  }
  // Six parts are the least: "0a1b2c3d-1f2e3d4c-side-task-git" has five and is refused, although
  // the loop's own conditions would hold.
  if (n < 6) return false;
  // Only the first "side", "task" pair counts, even when a later one would be accepted.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] == "side" && parts[i + 1] == "task") {
      // For "0a1b2c3d-web-1f2e3d4c-side-task-git" i is 3, so parts[2] must be the closing hex part
      // and parts[5] the task.
      return i >= 2 && i + 2 < n && IsHex8(parts.front()) && IsHex8(parts[i - 1]);
    }
  }
  return false;
}

bool IsCron(std::string_view name) {
  if (name.empty()) return false;
  const auto parts = SplitAtDash(name);
  const size_t n = parts.size();
  if (n < 4 || !IsHex8(parts.front()) || !IsHex8(parts.back())) return false;
  if (parts[n - 2] == "cron") return true;
  // Five parts are required so that "0a1b2c3d-cron-backup-1f2e3d4c", with nothing between the hex
  // part and "cron", does not match.
  return parts[n - 2] == "backup" && n >= 5 && parts[n - 3] == "cron";
}

}  // namespace kestovan::metadata
