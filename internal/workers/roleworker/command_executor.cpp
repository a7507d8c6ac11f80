/*
 * Runs a role's shell line through RunCommand under the time limit and prepares its output for
 * logs.
 */
#include "internal/workers/roleworker/command_executor.hpp"

#include <utility>

#include "internal/utils/cmd/run_command.hpp"
#include "internal/utils/redact/redact.hpp"

namespace kestovan::roleworker {

CommandOutput ShellCommandExecutorImpl::ExecuteCommand(std::string_view commandLine) {
  cmd::CommandResult result = cmd::RunCommand(commandLine, {.time_limit = timeLimit_});
  // Keeps only whether error output was dropped: 0 gives false, 1 or more gives true.
  return CommandOutput{std::move(result.error), std::move(result.output),
                       std::move(result.error_output), result.error_output_dropped > 0};
}

std::string OutputText(const std::optional<std::string>& output) {
  return output ? redact::Secrets(*output) : "<nil>";
}

}  // namespace kestovan::roleworker
