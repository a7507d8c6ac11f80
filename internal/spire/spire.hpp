// internal/spire/spire.hpp
//
// The worker's contact with the workload-identity system that secures the service mesh:
//   - RunAgent / RunServer: the host launch scripts, as "sudo <script>[ reset]" through the
//     command runner within metadata::HostCommandTimeLimit() (IGNORE_RUN_SPIRE_AGENT /
//     IGNORE_RUN_SPIRE_SERVER skip them);
//   - ResetAgentIfNeeded: renders "spire-server-info.yml" (config/spire) in the data directory
//     from the topology's servers and resets the agent when that file changed; a reset that
//     failed stays owed by this Client and is retried at the next topology, changed or not;
//   - CreateEntry / DeleteObsoleteEntries: one workload entry per (host, service id) for the
//     service's mesh sidecar, and the removal of sidecar entries of services that are gone;
//   - WriteTrustBundle / StartTrustBundleSync: the server's trust bundle as PEM in
//     "/data/kestovan/spire/trust-bundle.pem" (0644), and pushed to the orchestrator when it
//     changes (a pass at once, then every 60 s, until StopTrustBundleSync).
// The server API is gRPC (the messages of our own .proto files, internal/spire/proto, encoded
// by server_messages.hpp) on SpireServerAddress, by default
// "unix:///tmp/spire-server/private/api.sock" (SPIRE_SERVER_ADDRESS sets it). The channel is
// set up once, on first use; it runs without transport security only on a "unix:" target.
// Every call has a deadline (30 s), every list follows the server's pages to the end, and a
// host that is not a single SPIFFE path segment (empty, ".", ".." or holding "/"), or an id
// that is not such segments joined by "/", is skipped with a log line.
//
// Thread-safe: the registration calls of the stream tasks and the synchronisation task may run
// at once. One Client per process holds the synchronisation state.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/utils/pending_actions.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"
#include "pkg/externals/orchestrator/generated/records_requests.hpp"

namespace kestovan::spire {

struct Settings {
  std::string SpireServerLaunchScript;  // server role
  std::string SpireAgentLaunchScript;   // every role; the argument "reset" resets the agent
  std::string SpireAgentResetScript;    // carried, not used
  std::string SpireTrustDomain;
  std::string SpireServerCmd;      // carried, not used
  std::string SpireServerAddress;  // empty: the default unix socket
};

// The settings from SPIRE_SERVER_LAUNCH_SCRIPT, SPIRE_AGENT_LAUNCH_SCRIPT,
// SPIRE_AGENT_RESET_SCRIPT, SPIRE_TRUST_DOMAIN, SPIRE_SERVER_CMD and SPIRE_SERVER_ADDRESS
// (unset gives empty).
Settings LoadSettings();

class ServerApi;

inline constexpr char kDefaultServerAddress[] = "unix:///tmp/spire-server/private/api.sock";

// The one orchestrator call of the synchronisation (the server role passes its facade).
class OrchestratorClient {
 public:
  virtual ~OrchestratorClient() = default;
  virtual Result<> UpdateSpireTrustBundle(const Context& ctx,
                                          const openapi::UpdateSpireTrustBundleRequest& body) = 0;
};

// Files and time knobs; the defaults are the host's.
struct Options {
  // "spire-server-info.yml" in the data directory when empty.
  std::string ServerInfoFile;
  std::string TrustBundleFile = "/data/kestovan/spire/trust-bundle.pem";
  std::chrono::milliseconds CallTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds SyncInterval = std::chrono::seconds(60);
};

// The host's options with the trust-bundle file from SPIRE_TRUST_BUNDLE_FILE when it is set.
Options LoadOptions();

class Client {
 public:
  explicit Client(Settings settings, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "sudo <agent script>" (+ " reset"); the error is "<runner error>: <stderr>".
  Result<> RunAgent(bool reset) const;
  // "sudo <server script>".
  Result<> RunServer() const;
  // Renders the servers' keys; when the file changed or an earlier reset failed, logs the
  // reset and runs RunAgent(true).
  Result<> ResetAgentIfNeeded(const openapi::GetTopologyResponse& topology);

  // For each host and each (id, service uuid) of `selectors`: creates the sidecar entry
  // "spiffe://<domain>/<id>" under "spiffe://<domain>/spire/agent/http_challenge/<host>" unless
  // it exists (FORCE_INSTANCE_PRIVATE_HOST, when set, replaces every host). Failures are logged.
  void CreateEntry(const std::vector<std::string>& hosts,
                   const std::map<std::string, std::string>& selectors);
  // Deletes every sidecar entry whose service uuid is not in `valid_service_uuids`.
  Result<> DeleteObsoleteEntries(const std::set<std::string>& valid_service_uuids);

  // Writes the bundle and a final "\n" to the trust-bundle file; "Cannot get spire trust
  // bundle" when the server gives none.
  Result<> WriteTrustBundle();
  // Runs the synchronisation in the caller's task until StopTrustBundleSync; a second start
  // only logs that it already started.
  void StartTrustBundleSync(OrchestratorClient& orchestrator,
                            const std::string& environment_group_uuid);
  void StopTrustBundleSync();

 private:
  Result<ServerApi*> Connection();
  std::string TrustBundleText();
  Result<> WriteTrustBundleFile(const std::string& text) const;
  void SyncOnce(OrchestratorClient& orchestrator, const std::string& environment_group_uuid);

  Settings settings_;
  Options options_;
  utils::PendingActions resets_;  // the agent reset owed after a change of the server info file

  std::mutex connection_mu_;
  std::unique_ptr<ServerApi> api_;  // guarded by connection_mu_

  std::mutex watch_mu_;
  std::optional<Context::CancelFunc> watch_;  // the registered synchronisation; guarded

  std::mutex content_mu_;
  std::string current_content_;  // last bundle written and accepted; guarded by content_mu_
};

}  // namespace kestovan::spire
