// internal/monitoring/recipe/recipe.hpp
//
// The one recipe by which every monitoring component (metrics store, alert manager,
// Prometheus, log store, log aggregator, log shipper) runs as a container behind its mesh
// sidecar. A component's Client owns one Recipe, built with its row of the services table
// (services.hpp), its log tag and the engine, and writes its run as the steps below, in order,
// holding the run lock for the whole run:
//
//   Result<> Client::Run(...) {
//     auto lock = recipe_.Serialise();                       // one run at a time
//     const std::string name = ContainerName(kMimir, settings_.EnvironmentGroupUuid);
//     if (auto s = recipe_.StartSidecar(name, {}, lbServiceId, isFirstCall); !s) return s;
//     auto dir = Recipe::MakeConfigAndDataDirectories(name, "mimir");     // or MakeDirectory
//     if (!dir) return Fail(dir.error());
//     log::Printf("[Mimir] -- Compile Template for container {}...", name);
//     auto changed = RenderFile("mimir.yml", *dir + "/mimir.yml", variables, FileMode::kSecret);
//     if (!changed) return Fail(Wrap("failed to create main config file", changed.error()));
//     return recipe_.StartOrReload(name, {"MIMIR", args, volumes}, *changed);
//   }
//
// Steps a component words differently (the log shipper's own sidecar and directory errors) it
// writes around these calls; Prometheus's service rules, whose failed signal is returned, go
// through SignalReload. The recipe itself logs only the texts below, each with the component's
// tag ("[Mimir]"):
//   "<tag> Failed to send signal SIGHUP to container <name>: <error>" and "<tag> => force
//   restart" when a reload signal of StartOrReload fails (it then re-creates the container; a
//   failed SignalReload logs only the first), and "<tag> Start container <name>" before a
//   (re)creation unless the texts say the component has no such line. Errors are returned,
//   never logged here.
//
// Reloading: StartOrReload asks the engine, fresh start always, whether the container must be
// (re)created (missing, stopped, or its record changed); if not and a file changed it sends
// SIGHUP, and a failed signal turns into a re-creation. With nothing changed it does nothing, so
// a run is idempotent. Containers run "unless-stopped", unmanaged, without log aggregation.
// A change whose reload did not succeed (the restart check or the re-creation failed, or the run
// ended before them) stays owed by the Recipe: every later run reloads, changed or not, until one
// succeeds. Owed reloads are kept in memory only; a restarted worker owes none.
//
// Files that carry a secret (object-storage keys, tokens) are rendered with FileMode::kSecret:
// 0600 on every write, owned by the worker's user (root on the server host). The record sets
// no user, so a container runs as its image's user: the component images run their process as
// root, which reads the files through the volume while no other user of the host can.
//
// Tests of a component on the real engine run the stub image "component:1" of the test
// registry in place of the component image (KESTOVAN_DOCKER_<KIND>_IMAGE=component,
// KESTOVAN_DOCKER_<KIND>_IMAGE_VERSION=1): it takes any arguments, stays up and prints
// "SIGHUP" for each SIGHUP, and the engine's event log counts the signals
// (tests/support/monitoring: MonitoringEngineTest, ExpectReloadCycle, FakeEngineTest).
//
// Thread-safe: the engine is shared; one Recipe's runs are serialised by Serialise().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/file_set.hpp"
#include "internal/base/error.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/proxy/envoy_proxy.hpp"
#include "internal/monitoring/recipe/services.hpp"
#include "internal/utils/compile_embed_template.hpp"
#include "internal/utils/pending_actions.hpp"
#include "internal/utils/texttemplate/value.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::monitoring {

// The built-in templates of the monitoring stack ("config/monitoring").
const embed::FileSet& MonitoringTemplates();

// Renders `templateName` of "config/monitoring" onto `destPath` (compared with itself), through
// utils::CompileEmbedTemplate; whether the file changed.
Result<bool> RenderFile(std::string_view templateName, const std::string& destPath,
                        const texttemplate::Value& variables,
                        utils::FileMode mode = utils::FileMode::kShared);
template <class T>
requires(!std::same_as<std::remove_cvref_t<T>, texttemplate::Value>) Result<bool> RenderFile(
    std::string_view templateName, const std::string& destPath, const T& variables,
    utils::FileMode mode = utils::FileMode::kShared) {
  return RenderFile(templateName, destPath, texttemplate::Value::From(variables), mode);
}

// The component's container, as the recipe builds its record.
struct ContainerSpec {
  std::string imageKind;  // the platform image kind, "MIMIR" (KESTOVAN_DOCKER_MIMIR_IMAGE...)
  std::vector<std::string> args;  // none: no Args
  // Each mounted from the container's own directory: a name and a path inside the container.
  std::vector<openapi::ServiceVolumeSchema> volumes;
};

// A volume named `name` (a sub-directory of the container's host directory) at `path`.
openapi::ServiceVolumeSchema Volume(std::string name, std::string path);

struct RecipeTexts {
  std::string_view tag;  // "[Mimir]"
  bool logStart = true;  // whether "<tag> Start container %s" precedes a (re)creation
  // Whether a failed re-creation check is returned as "failed to check if container %s is
  // running: %w" (else the engine's error as it is).
  bool wrapRestartCheckError = true;
};

// The engine of a component over the process's docker::Client (kept alive by the result).
std::shared_ptr<docker::ProxyContainerEngine> EngineOf(std::shared_ptr<docker::Client> docker);

class Recipe {
 public:
  Recipe(std::shared_ptr<docker::ProxyContainerEngine> engine, const MonitoringService& service,
         RecipeTexts texts);

  // The run lock of the component: hold the result for the whole run.
  [[nodiscard]] std::unique_lock<std::mutex> Serialise() { return std::unique_lock(runMu_); }

  // Step 2: the sidecar of `containerName` (ReloadEnvoyProxy with the service's id, name and
  // uuid, `links`, its port record with `lbServiceId` admitted where the table says so,
  // `freshStart`, unmanaged, no micro VM address). Its error as it is.
  Result<> StartSidecar(const std::string& containerName,
                        std::vector<openapi::ListServicesResponseServiceLink> links,
                        std::string_view lbServiceId, bool freshStart);

  // The host directory that a container volume named `subdirectory` mounts:
  // docker::HostVolumePathPrefix() + "/" + containerName + "/" + subdirectory.
  static std::string HostDirectory(const std::string& containerName, std::string_view subdirectory);
  // Step 3: creates that directory with its parents, mode 0755; its path, or
  // "failed to create <what> directory: %w" (`what` is "config" or "data").
  static Result<std::string> MakeDirectory(const std::string& containerName,
                                           std::string_view subdirectory, std::string_view what);
  // Step 3 of most components: the configuration directory `configSubdirectory`, then the data
  // directory "data"; the configuration directory's path.
  static Result<std::string> MakeConfigAndDataDirectories(const std::string& containerName,
                                                          std::string_view configSubdirectory);

  // Step 5: the component's container record: the service's uuid, id and name, the image of
  // `spec.imageKind`, the container name as host name, the arguments as a JSON array of texts
  // and the volumes; nothing else. An argument that is not valid UTF-8 (a value from the
  // orchestrator) has no JSON form: "argument <n> of container <name> is not valid UTF-8: <%q>".
  Result<openapi::ListServicesResponseService> ContainerRecord(const std::string& containerName,
                                                               const ContainerSpec& spec) const;

  // Steps 6 to 9 (see the header comment); `configChanged` tells that a rendered file was
  // written by this run. A record that cannot be built ends the run with its error before the
  // engine is asked anything.
  Result<> StartOrReload(const std::string& containerName, const ContainerSpec& spec,
                         bool configChanged);
  // Records, when `configChanged`, that a file of the container was written, for a run that may
  // end before its StartOrReload: the reload stays owed.
  void NoteChange(const std::string& containerName, bool configChanged);
  // A reload by signal alone (Prometheus's service rules): SIGHUP when `configChanged` or a
  // reload is owed. A failed signal is logged as the recipe's signal failure, stays owed and is
  // returned; it never turns into a re-creation.
  Result<> SignalReload(const std::string& containerName, bool configChanged);

  docker::ProxyContainerEngine& engine() const { return *engine_; }

 private:
  // StartOrReload with `reload` when a file change is to be taken up.
  Result<> StartOrSignal(const std::string& containerName, const ContainerSpec& spec, bool reload);
  // SIGHUP to the container; a failure is logged with the signal-failure text.
  Result<> SendHangup(const std::string& containerName);

  std::shared_ptr<docker::ProxyContainerEngine> engine_;
  const MonitoringService& service_;
  RecipeTexts texts_;
  std::mutex runMu_;               // held by a run for its whole length
  utils::PendingActions reloads_;  // keyed by container name
};

}  // namespace kestovan::monitoring
