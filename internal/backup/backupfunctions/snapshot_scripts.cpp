#include "internal/backup/backupfunctions/snapshot_scripts.hpp"

#include <nlohmann/json.hpp>

#include "internal/base/log.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/utils/cmd/run_command.hpp"
#include "internal/utils/cmd/shell.hpp"

namespace kestovan::backup::backupfunctions {
namespace {

std::string CommandLine(const std::string& script, const std::vector<std::string_view>& args) {
  std::string line = cmd::ShellQuote(script);
  for (std::string_view arg : args) line += " " + cmd::ShellQuote(arg);
  return line;
}

// A script cut short would leave half an archive or half a volume: it has its own time limit
// (none by default), outlives the worker and keeps the machine busy while it runs.
cmd::CommandOptions ScriptOptions(const metadata::ResourceLock& machineLock) {
  return {.time_limit = metadata::BackupScriptTimeLimit(),
          .outlives_worker = true,
          .held_lock_fd = machineLock.fd()};
}

// A script's standard error as it may be shown: masked on its own, before it is joined with
// other text, so that a secret its cut divided is masked too.
std::string ErrorOutputShown(const cmd::CommandResult& result,
                             const std::vector<std::string_view>& secrets) {
  return cmd::MaskSecrets(result.error_output, secrets, {.end = result.error_output_dropped > 0});
}

}  // namespace

Result<OutputBackupInfo> SendSnapshotWithScript(std::string_view resourceUuid,
                                                std::string_view resourceId,
                                                std::string_view snapshotName,
                                                const metadata::ResourceLock& machineLock,
                                                const std::vector<std::string_view>& secrets) {
  const cmd::CommandResult result = cmd::RunCommand(
      CommandLine(metadata::ZfsBackupScript(), {resourceUuid, resourceId, snapshotName}),
      ScriptOptions(machineLock));
  if (!result.ok()) {
    return Fail(Error(fmt::format("{}: {}", cmd::MaskSecrets(result.error->message(), secrets),
                                  ErrorOutputShown(result, secrets))));
  }
  try {
    const nlohmann::json document = nlohmann::json::parse(result.output);
    return OutputBackupInfo{document.at("sizeBytes").get<int64_t>(),
                            document.at("archiveName").get<std::string>()};
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(fmt::format(
        "Failed to unmarshal command result: {}\nRaw: {}\n", cmd::MaskSecrets(e.what(), secrets),
        cmd::MaskSecrets(result.output, secrets, {.end = result.output_dropped > 0}))));
  }
}

Result<void> RestoreSnapshotWithScript(std::string_view resourceUuid, std::string_view containerId,
                                       std::string_view archive,
                                       const metadata::ResourceLock& machineLock,
                                       const std::vector<std::string_view>& secrets) {
  std::vector<std::string_view> args = {resourceUuid, containerId};
  if (!archive.empty()) args.push_back(archive);
  const cmd::CommandResult result =
      cmd::RunCommand(CommandLine(metadata::ZfsRestoreScript(), args), ScriptOptions(machineLock));
  if (result.ok()) return {};
  log::Printf("[Backup] Error restoring Microvm instance {}: {} - {}",
              cmd::MaskSecrets(containerId, secrets),
              cmd::MaskSecrets(result.error->message(), secrets),
              ErrorOutputShown(result, secrets));
  return Fail(*result.error);
}

}  // namespace kestovan::backup::backupfunctions
