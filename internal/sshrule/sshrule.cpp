/*
 * Turns a list of accesses into the text of a keys file or a JSON mapping and writes that file
 * whole. The two keys writers share one path: pass over entries that lack a needed value, trim the
 * key, check the parts with KeyLineProblem, render with KeyLine and hand all lines to
 * WriteKeysFile. Both write the same KeysFile(), so the later call decides its content. The
 * mapping writer has its own path, where JSON escaping takes the place of those checks. A rejected
 * access is logged and passed over; only a failed directory, file write or serialization makes a
 * call fail.
 */
#include "internal/sshrule/sshrule.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "internal/base/host_fs.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/env.hpp"
#include "internal/utils/ipaddr/ip_address.hpp"

namespace kestovan::sshrule {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kKeysMode = 0600;
constexpr mode_t kMappingMode = 0644;
constexpr std::string_view kOverlayRange = "172.24.0.0/16";

// Why `value` cannot stand in a key line: a character that would end a quoted option, escape
// its closing quote or start another line.
std::optional<std::string> LineBreaker(std::string_view what, std::string_view value) {
  // The explicit length 5 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and NUL would go unnoticed.
  if (value.find_first_of(std::string_view("\\\"\r\n\0", 5)) == std::string_view::npos) {
    return std::nullopt;
  }
  return fmt::format("the {} {} holds a quote, a backslash or a line break", what,
                     text::Quote(value));
}

bool IsContainerId(std::string_view id) {
  // An empty id is no id here. KeyLineProblem gives "" its own meaning, "this line names no
  // container", and skips this check for it.
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The first reason to leave `access` out of the keys file, or nothing when it may go in.
std::optional<std::string> KeyLineProblem(const Settings& settings, std::string_view key,
                                          std::string_view source, std::string_view container) {
  // The relay program is the same for every access, so a bad one rejects them all: the keys file
  // is then written empty and the call still succeeds.
  if (auto problem = LineBreaker("relay program", settings.RelayProgram)) return problem;
  if (auto problem = LineBreaker("public key", key)) return problem;
  if (!ipaddr::IsIpAddressOrNetwork(source)) {
    return fmt::format("invalid source address {}", text::Quote(source));
  }
  if (!container.empty() && !IsContainerId(container)) {
    return fmt::format("invalid container id {}", text::Quote(container));
  }
  return std::nullopt;
}

void LogIgnored(const Params& access, std::string_view problem) {
  log::Printf("[SSH] Ignoring access {}: {}", text::Quote(access.SshUuid), problem);
}

// Nothing is escaped here: `command` and `source` go between the quotes as they are, so their
// parts must have passed KeyLineProblem before.
std::string KeyLine(std::string_view command, std::string_view source, std::string_view key) {
  return fmt::format("command=\"{}\",no-port-forwarding,no-X11-forwarding,from=\"{}\" {}", command,
                     source, key);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  // Without this case an empty list would give a lone line feed instead of an empty file.
  if (lines.empty()) return "";
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

Result<> WriteKeysFile(const Settings& settings, std::string_view dir_error,
                       const std::vector<std::string>& lines) {
  // The directory comes first, and a failure returns before the keys file is touched. `dir_error`
  // is the only part in which the two callers differ.
  if (auto made = MakeDirectories(settings.SshDir, kDirMode); !made) {
    return Fail(Wrap(dir_error, made.error()));
  }
  if (auto written = ReplaceFile(settings.KeysFile(), JoinLines(lines), kKeysMode); !written) {
    return Fail(Wrap("failed to write authorized_keys file", written.error()));
  }
  return {};
}

// "/data/ssh/mapping.json" gives "/data/ssh", "/mapping.json" gives "/" and a name without a slash
// gives ".".
std::string ParentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Settings LoadSettings() {
  const char* data_dir = std::getenv("KESTOVAN_DATA_DIR");
  const char* home = std::getenv("HOME");
  Settings settings;
  settings.SshDir =
      std::string(data_dir != nullptr ? data_dir : (home != nullptr ? home : "")) + "/ssh";
  settings.RelayProgram =
      metadata::GetEnvOrDefault("SSH_RELAY_BIN_FILE", "/usr/local/bin/kestovan-ssh");
  return settings;
}

SSHRule::SSHRule() {
  // Initialized once, even when several threads construct the first rule together. Later changes
  // to the environment do not reach default-constructed rules; the other constructor never reads
  // it.
  static const Settings process_settings = LoadSettings();
  settings_ = process_settings;
}

Result<> SSHRule::UpdateLbAuthorizedKeys(const std::vector<Params>& params) const {
  std::vector<std::string> lines;
  for (const Params& access : params) {
    // An entry without these values is passed over silently; only one that fails a check below is
    // logged.
    if (access.PublicIp.empty() || access.PublicKey.empty() || access.SshUuid.empty()) continue;
    const std::string_view key = text::TrimSpace(access.PublicKey);
    if (auto problem = KeyLineProblem(settings_, key, access.PublicIp, "")) {
      LogIgnored(access, *problem);
      continue;
    }
    lines.push_back(KeyLine(settings_.RelayProgram, access.PublicIp, key));
  }
  return WriteKeysFile(settings_, "failed to create ssh directory", lines);
}

Result<> SSHRule::UpdateInstanceAuthorizedKeys(const std::vector<Params>& params) const {
  std::vector<std::string> keys;  // in the order they first appear
  // The map iterates in sorted key order, so `keys` is what keeps the lines in list order.
  std::map<std::string, std::vector<std::string>, std::less<>> containers_of_key;
  for (const Params& access : params) {
    if (access.PublicKey.empty() || access.ContainerId.empty()) continue;
    // Trimming before the lookup puts a key with a trailing line feed in the same group as the key
    // without it.
    const std::string key(text::TrimSpace(access.PublicKey));
    if (auto problem = KeyLineProblem(settings_, key, kOverlayRange, access.ContainerId)) {
      LogIgnored(access, *problem);
      continue;
    }
    // try_emplace leaves an existing group alone. Accesses (k1,c1), (k2,c3), (k1,c2) give keys
    // [k1,k2], with k1 holding [c1,c2].
    auto [entry, added] = containers_of_key.try_emplace(key);
    if (added) keys.push_back(key);
    entry->second.push_back(access.ContainerId);
  }
  std::vector<std::string> lines;
  for (const std::string& key : keys) {
    // Checked ids hold neither commas nor spaces, so the joined list stays one argument and splits
    // back without doubt.
    const std::string command = fmt::format("{} --allow {}", settings_.RelayProgram,
                                            fmt::join(containers_of_key[key], ","));
    lines.push_back(KeyLine(command, kOverlayRange, key));
  }
  return WriteKeysFile(settings_, "failed to create .ssh directory", lines);
}

Result<> SSHRule::UpdateMapping(const std::vector<Params>& params) const {
  const std::string path = settings_.MappingFile();
  if (auto made = MakeDirectories(ParentDirectory(path), kDirMode); !made) {
    return Fail(Wrap("failed to create mapping directory", made.error()));
  }
  // Explicitly an array: a default-constructed value is null and would be written as "null"
  // instead of "[]" for an empty list.
  nlohmann::ordered_json mappings = nlohmann::ordered_json::array();
  for (const Params& access : params) {
    if (access.SshUuid.empty() || access.InstancePrivateIp.empty() || access.ContainerId.empty() ||
        access.Command.empty()) {
      continue;
    }
    nlohmann::ordered_json mapping;
    // Without a "-" find returns npos and substr keeps the whole uuid: "ab12-cd34" and "ab12" both
    // give "ab12".
    mapping["sshUuid"] = access.SshUuid.substr(0, access.SshUuid.find('-'));
    mapping["privateIp"] = access.InstancePrivateIp;
    mapping["containerId"] = access.ContainerId;
    mapping["command"] = access.Command;
    if (!access.ServiceType.empty()) mapping["serviceType"] = access.ServiceType;
    mappings.push_back(std::move(mapping));
  }
  std::string content;
  try {
    // Indent -1 gives the compact form and `false` keeps non-ASCII text as UTF-8. With `replace`,
    // invalid UTF-8 becomes U+FFFD; the default handler would throw and one bad value would cost
    // the whole mapping.
    content = mappings.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap("failed to marshal mappings", Error(e.what())));
  }
  if (auto written = ReplaceFile(path, content, kMappingMode); !written) {
    return Fail(Wrap("failed to write mapping file", written.error()));
  }
  return {};
}

}  // namespace kestovan::sshrule
