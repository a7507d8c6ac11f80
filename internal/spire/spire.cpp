// The client's set-up, its connection and the launch scripts.
#include "internal/spire/spire.hpp"

#include "config/embed.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/env.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/spire/server_api.hpp"
#include "internal/utils/cmd/run_command.hpp"
#include "internal/utils/compile_embed_template.hpp"

namespace kestovan::spire {
namespace {

// The variable's value; unset gives the empty text.
std::string EnvText(const char* name) { return metadata::GetEnvOrDefault(name, ""); }

// Any non-empty value switches on, "0" and "false" included. Only an unset or empty variable
// leaves the switch off.
bool SwitchedOn(const char* name) { return !EnvText(name).empty(); }

// The script text is joined to "sudo " as one command line, so arguments can simply be appended to
// it, as RunAgent does with " reset". On failure the command's error output goes into the message,
// because callers get no other part of the result.
Result<> RunWithSudo(const std::string& command) {
  const cmd::CommandResult result =
      cmd::RunCommand("sudo " + command, {.time_limit = metadata::HostCommandTimeLimit()});
  if (result.ok()) return {};
  return Failf("{}: {}", result.error->message(), result.error_output);
}

}  // namespace

Settings LoadSettings() {
  Settings settings;
  settings.SpireServerLaunchScript = EnvText("SPIRE_SERVER_LAUNCH_SCRIPT");
  settings.SpireAgentLaunchScript = EnvText("SPIRE_AGENT_LAUNCH_SCRIPT");
  settings.SpireAgentResetScript = EnvText("SPIRE_AGENT_RESET_SCRIPT");
  settings.SpireTrustDomain = EnvText("SPIRE_TRUST_DOMAIN");
  settings.SpireServerCmd = EnvText("SPIRE_SERVER_CMD");
  // Stays empty when unset. The default address is chosen in Connection(), not here.
  settings.SpireServerAddress = EnvText("SPIRE_SERVER_ADDRESS");
  return settings;
}

Options LoadOptions() {
  Options options;
  // The option's own initial value is passed as the fallback, so the default path is written down
  // only once, in Options.
  options.TrustBundleFile =
      metadata::GetEnvOrDefault("SPIRE_TRUST_BUNDLE_FILE", options.TrustBundleFile);
  return options;
}

Client::Client(Settings settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)) {
  // Resolved once here, so that ResetAgentIfNeeded can use the path without checking for empty
  // again.
  if (options_.ServerInfoFile.empty()) {
    options_.ServerInfoFile = metadata::KestovanDataDir() + "/spire-server-info.yml";
  }
}

Client::~Client() = default;

Result<ServerApi*> Client::Connection() {
  // Held during creation as well, so two tasks making their first call at once cannot both build a
  // connection.
  std::lock_guard lock(connection_mu_);
  if (api_ == nullptr) {
    const std::string& address = settings_.SpireServerAddress;
    auto api =
        ServerApi::Create(address.empty() ? kDefaultServerAddress : address, options_.CallTimeout);
    // api_ stays null on this path, so a failure is not remembered and the next call tries again.
    if (!api) return Fail(Wrap("failed to create gRPC client", api.error()));
    api_ = std::move(*api);
  }
  // The pointer is borrowed: api_ keeps ownership and is not replaced once set, so it stays valid
  // as long as this Client lives. Callers use it after the lock is released.
  return api_.get();
}

Result<> Client::RunAgent(bool reset) const {
  if (SwitchedOn("IGNORE_RUN_SPIRE_AGENT")) {
    log::Print("[SPIRE] Ignoring spire agent launch script");
    return {};
  }
  return RunWithSudo(settings_.SpireAgentLaunchScript + (reset ? " reset" : ""));
}

Result<> Client::RunServer() const {
  if (SwitchedOn("IGNORE_RUN_SPIRE_SERVER")) {
    log::Print("[SPIRE] Ignoring spire server launch script");
    return {};
  }
  return RunWithSudo(settings_.SpireServerLaunchScript);
}

Result<> Client::ResetAgentIfNeeded(const openapi::GetTopologyResponse& topology) {
  // This comes before the file is rendered. A change of servers is therefore not used up while the
  // switch is on, and would still be seen as a change afterwards.
  if (SwitchedOn("IGNORE_RUN_SPIRE_AGENT")) {
    log::Print("[SPIRE] Ignoring spire agent launch script");
    return {};
  }
  // Keys and values stand in the file as double-quoted YAML scalars: quoted and escaped here,
  // so no address or key can add a line. A later server with the same address wins.
  std::map<std::string, std::string> server_public_key;
  // The map sorts by address, so the order in which the topology lists different servers does not
  // reach the template and cannot by itself look like a change.
  for (const auto& server : topology.ServerInstances) {
    server_public_key[text::Quote(server.PrivateIp)] = text::Quote(server.WireguardPublicKey);
  }
  const texttemplate::Map variables{
      {"ServerPublicKey", texttemplate::Value::From(server_public_key)}};
  auto changed = utils::CompileEmbedTemplate(embed::Set("config/spire"), "spire-server-info.yml",
                                             options_.ServerInfoFile, options_.ServerInfoFile,
                                             texttemplate::Value::From(variables));
  // Returning here keeps a failed rendering from being taken as "unchanged", and no reset is run
  // or recorded for it.
  if (!changed) {
    log::Printf("[SPIRE] Error Compile Template: {}", changed.error());
    return Fail(changed.error());
  }
  // The result of RunAgent is handed back so that resets_ knows whether the reset is settled. If
  // the script fails after a change, the next call arrives with *changed false and still runs it.
  return resets_.TakeIfDue(options_.ServerInfoFile, *changed, [this] {
    log::Print("[SPIRE] Force reset spire agent after spire server has been replaced.");
    return RunAgent(true);
  });
}

}  // namespace kestovan::spire
