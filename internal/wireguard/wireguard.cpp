#include "internal/wireguard/wireguard.hpp"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "config/embed.hpp"
#include "internal/base/log.hpp"
#include "internal/metadata/env.hpp"
#include "internal/metadata/time_limits.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/utils/cmd/run_command.hpp"
#include "internal/utils/cmd/shell.hpp"
#include "internal/utils/compile_embed_template.hpp"
#include "internal/utils/pending_actions.hpp"
#include "internal/wireguard/peers.hpp"

namespace kestovan::wireguard {
namespace {

const embed::FileSet& Templates() { return embed::Set("config/wireguard"); }

// The variable's value; unset gives the empty text.
std::string EnvText(const char* name) { return metadata::GetEnvOrDefault(name, ""); }

bool SwitchedOn(const char* name) { return !EnvText(name).empty(); }

Result<std::string_view> Wg0Template(std::string_view role) {
  if (role == "server") return "server.conf";
  if (role == "instance") return "instance-wg0.conf";
  if (role == "lb") return "lb.conf";
  return Failf("Bad role value: expected one of 'server', 'lb', 'instance' - got '{}'", role);
}

// Runs `program` followed by `arguments` (each one shell word). Fails with "error with command
// <program>. Error <err> - Stderr <stderr>"; with `log_failure` the failure is also logged, as
// "[Wireguard] Error with command ...".
Result<> RunHostCommand(const std::string& program, const std::vector<std::string>& arguments,
                        bool log_failure) {
  std::string line = program;
  for (const std::string& argument : arguments) line += " " + cmd::ShellQuote(argument);
  const cmd::CommandResult result =
      cmd::RunCommand(line, {.time_limit = metadata::HostCommandTimeLimit()});
  if (result.ok()) return {};
  const std::string failure = fmt::format("with command {}. Error {} - Stderr {}", program,
                                          result.error->message(), result.error_output);
  if (log_failure) log::Printf("[Wireguard] Error {}", failure);
  return Failf("error {}", failure);
}

Result<> RunOrFail(const std::string& program, const std::vector<std::string>& arguments) {
  return RunHostCommand(program, arguments, false);
}

// Also logged: for the steps whose failure does not end the run.
Result<> RunOrLog(const std::string& program, const std::vector<std::string>& arguments) {
  return RunHostCommand(program, arguments, true);
}

using HostEntries = std::map<std::string, std::string>;

EnvironmentWireguard InterfaceOf(const Settings& settings, std::vector<Peer> peers) {
  return EnvironmentWireguard{settings.WireguardPrivateKey, settings.WireguardListenPort,
                              settings.WireguardMTU, settings.WireguardSubnet, std::move(peers)};
}

// The peers of "wg0": on an instance the other instances of its provider, on a load balancer
// every instance and every server, on a server none.
std::vector<Peer> Wg0Peers(std::string_view role, const openapi::GetTopologyResponse& topology) {
  std::vector<Peer> peers;
  const std::string provider = EnvText("PROVIDER_UUID");
  for (const auto& instance : topology.Instances) {
    if (instance.WireguardPublicKey.empty()) continue;
    const bool is_peer = role == "lb" || (role == "instance" && !provider.empty() &&
                                          instance.ProviderUuid == provider &&
                                          instance.InstanceUuid != orchestrator::GetInstanceUuid());
    if (!is_peer) continue;
    if (auto peer = InstancePeer(instance, role == "instance")) peers.push_back(*peer);
  }
  if (role == "lb") {
    for (const auto& server : topology.ServerInstances) {
      if (auto peer = ServerPeer(server)) peers.push_back(*peer);
    }
  }
  return peers;
}

// RunOrFail or RunOrLog.
using HostCommand = Result<>(const std::string& program, const std::vector<std::string>& arguments);

// Has `run` run `command` with `arguments` for the file `path` when the file changed or the
// last run for it failed (it stays owed until one succeeds); an empty command does nothing.
Result<> ApplyFile(utils::PendingActions& pending, const std::string& path, bool changed,
                   const std::string& command, const std::vector<std::string>& arguments,
                   HostCommand& run) {
  if (command.empty()) return {};
  return pending.TakeIfDue(path, changed, [&] { return run(command, arguments); });
}

// Nothing is written without a peer.
Result<> WriteWg0(const Settings& settings, const Paths& paths, utils::PendingActions& pending,
                  std::string_view template_name, std::vector<Peer> peers) {
  if (peers.empty()) return {};
  const std::string path = paths.WireguardDir + "/wg0.conf";
  auto changed = utils::CompileEmbedTemplate(Templates(), template_name, path, path,
                                             InterfaceOf(settings, std::move(peers)),
                                             utils::FileMode::kSecret);
  if (!changed) return Fail(changed.error());
  return ApplyFile(pending, path, *changed, settings.WireguardReloadCmd, {"wg0"}, RunOrFail);
}

// One gateway interface per load balancer with a key; failures are only logged. Adds the load
// balancers' host entries.
void WriteGateways(const Settings& settings, const Paths& paths, utils::PendingActions& pending,
                   const openapi::GetTopologyResponse& topology, HostEntries& host_entries) {
  std::vector<std::string> gateways;
  for (const auto& lb : topology.LoadBalancerInstances) {
    if (lb.WireguardPublicKey.empty()) continue;
    auto peer = GatewayPeer(lb);
    if (!peer) continue;
    AddHostEntry(host_entries, lb.PrivateIp, lb.InstanceUuid);
    const std::string name = "wg." + lb.PrivateIp;
    gateways.push_back(name);
    const std::string path = paths.WireguardDir + "/" + name + ".conf";
    auto changed =
        utils::CompileEmbedTemplate(Templates(), "instance-gw.conf", path, path,
                                    InterfaceOf(settings, {*peer}), utils::FileMode::kSecret);
    if (!changed) {
      log::Printf("[Wireguard] Error compile gateway interface template: {}", changed.error());
      continue;
    }
    (void)ApplyFile(pending, path, *changed, settings.WireguardReloadCmd, {name}, RunOrLog);
  }
  if (!gateways.empty() && !settings.WireguardCleanCmd.empty()) {
    (void)RunOrLog(settings.WireguardCleanCmd, gateways);
  }
}

// Without an entry an existing hosts file stays as it is.
Result<> WriteHosts(const Settings& settings, const Paths& paths, utils::PendingActions& pending,
                    const HostEntries& host_entries) {
  if (host_entries.empty()) return {};
  const texttemplate::Map variables{{"HostEntries", texttemplate::Value::From(host_entries)}};
  auto changed = utils::CompileEmbedTemplate(Templates(), "hosts.conf", paths.HostsFile,
                                             paths.HostsFile, texttemplate::Value::From(variables));
  if (!changed) return Fail(changed.error());
  return ApplyFile(pending, paths.HostsFile, *changed, settings.HostfileReloadCmd, {}, RunOrFail);
}

}  // namespace

Settings LoadSettings() {
  Settings settings;
  settings.WireguardMTU = EnvText("WIREGUARD_MTU");
  settings.WireguardReloadCmd = EnvText("WIREGUARD_RELOAD_PATH");
  settings.WireguardCleanCmd = EnvText("WIREGUARD_CLEAN_PATH");
  settings.WireguardPrivateKey = EnvText("WIREGUARD_PRIVATE_KEY");
  settings.WireguardPublicKey = EnvText("WIREGUARD_PUBLIC_KEY");
  settings.WireguardSubnet = EnvText("WIREGUARD_SUBNET");
  settings.HostfileReloadCmd = EnvText("HOSTFILE_RELOAD_PATH");
  return settings;
}

Result<> Client::Run(std::string_view role, const openapi::GetTopologyResponse& topology) {
  if (SwitchedOn("IGNORE_WIREGUARD")) {
    log::Print("[Wireguard] Ignoring wireguard run command");
    return {};
  }
  auto wg0_template = Wg0Template(role);
  if (!wg0_template) return Fail(wg0_template.error());

  HostEntries host_entries;
  for (const auto& instance : topology.Instances) {
    if (!instance.PrivateIp.empty()) {
      AddHostEntry(host_entries, instance.PrivateIp, instance.InstanceUuid);
    }
  }
  if (auto written = WriteWg0(settings_, paths_, reloads_, *wg0_template, Wg0Peers(role, topology));
      !written) {
    return written;
  }
  if (role == "instance" || role == "server") {
    WriteGateways(settings_, paths_, reloads_, topology, host_entries);
  }
  return WriteHosts(settings_, paths_, reloads_, host_entries);
}

}  // namespace kestovan::wireguard
