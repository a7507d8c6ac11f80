/*
 * Carries out the steps of a component's run against a ProxyContainerEngine: sidecar, directories,
 * container record, then signal or re-creation. StartOrReload first folds this run's change flag
 * into reloads_, then StartOrSignal builds the record, asks the engine and acts on its answer, and
 * the owed entry is dropped only once that succeeded. No method here takes the run lock; the
 * caller must hold the result of Serialise() from the sidecar step to the last one.
 */
#include "internal/monitoring/recipe/recipe.hpp"

#include <nlohmann/json.hpp>

#include "config/embed.hpp"
#include "internal/base/host_fs.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/docker/proxy/envoy_proxy_engine.hpp"
#include "internal/metadata/path_component.hpp"

namespace kestovan::monitoring {
namespace {

// A ClientProxyEngine that keeps its Client alive.
class OwningProxyEngine final : public docker::ProxyContainerEngine {
 public:
  // `client` must not be null, as it is dereferenced at once. The dereference goes through the
  // member because the parameter is empty after the move.
  explicit OwningProxyEngine(std::shared_ptr<docker::Client> client)
      : client_(std::move(client)), engine_(*client_) {}

  Result<bool> NeedsContainerRestart(const openapi::ListServicesResponseService& service,
                                     const std::string& containerId, bool freshStart,
                                     bool isOutdated) override {
    return engine_.NeedsContainerRestart(service, containerId, freshStart, isOutdated);
  }
  Result<> RunContainer(const openapi::ListServicesResponseService& service,
                        const std::string& containerId, bool managed, bool aggregateLogs,
                        const std::optional<docker::RestartPolicy>& restartPolicy) override {
    return engine_.RunContainer(service, containerId, managed, aggregateLogs, restartPolicy);
  }
  Result<> StopContainer(const std::string& containerId, bool automaticRestart,
                         bool ignoreError) override {
    return engine_.StopContainer(containerId, automaticRestart, ignoreError);
  }
  Result<> deleteContainerHash(const std::string& containerId) override {
    return engine_.deleteContainerHash(containerId);
  }
  Result<> SendSignalToContainer(const std::string& containerId,
                                 const std::string& signal) override {
    return engine_.SendSignalToContainer(containerId, signal);
  }
  Result<std::string> GetContainerIpAddress(const std::string& containerId) override {
    return engine_.GetContainerIpAddress(containerId);
  }
  docker::ContainerOperations::PlatformImage GetPlatformImage(const std::string& kind) override {
    return engine_.GetPlatformImage(kind);
  }

 private:
  // Must stay declared before engine_: members are built in this order and destroyed in reverse,
  // so the client exists before engine_ refers to it and outlives it.
  std::shared_ptr<docker::Client> client_;
  docker::ClientProxyEngine engine_;
};

// Whether every byte of `s` belongs to a valid UTF-8 sequence (a JSON text can hold no other).
bool IsUtf8(std::string_view s) {
  size_t at = 0;
  // The size test comes first so that no sequence is looked up past the end. A length of 0 marks
  // an invalid sequence and has to stop the loop, since adding it would never advance `at`.
  for (size_t length; at < s.size() && (length = text::Utf8SequenceLength(s, at)) != 0;) {
    at += length;
  }
  // Only a walk that met no invalid sequence gets to the end: "30d\xc3" stops at 3 of 4 bytes and
  // gives false, while an empty text gives true.
  return at == s.size();
}

}  // namespace

const embed::FileSet& MonitoringTemplates() { return embed::Set("config/monitoring"); }

Result<bool> RenderFile(std::string_view templateName, const std::string& destPath,
                        const texttemplate::Value& variables, utils::FileMode mode) {
  return utils::CompileEmbedTemplate(MonitoringTemplates(), templateName, destPath, destPath,
                                     variables, mode);
}

openapi::ServiceVolumeSchema Volume(std::string name, std::string path) {
  openapi::ServiceVolumeSchema volume;
  volume.Name = std::move(name);
  volume.Path = std::move(path);
  return volume;
}

std::shared_ptr<docker::ProxyContainerEngine> EngineOf(std::shared_ptr<docker::Client> docker) {
  return std::make_shared<OwningProxyEngine>(std::move(docker));
}

// service_ is kept as a reference and the tag in `texts` as a string_view, so the table row and
// the tag's characters must both outlive the Recipe.
Recipe::Recipe(std::shared_ptr<docker::ProxyContainerEngine> engine,
               const MonitoringService& service, RecipeTexts texts)
    : engine_(std::move(engine)), service_(service), texts_(texts) {}

Result<> Recipe::StartSidecar(const std::string& containerName,
                              std::vector<openapi::ListServicesResponseServiceLink> links,
                              std::string_view lbServiceId, bool freshStart) {
  // Identity comes from the same table row that ContainerRecord uses, so the sidecar and the main
  // container carry the same uuid, id and name.
  openapi::ListServicesResponseService sidecar;
  sidecar.ServiceId = std::string(service_.id);
  sidecar.ServiceName = std::string(service_.id);
  sidecar.ServiceUuid = std::string(service_.uuid);
  sidecar.Links = std::move(links);
  return docker::ReloadEnvoyProxy(*engine_, sidecar, containerName,
                                  SidecarPorts(service_, lbServiceId), freshStart, false, "");
}

std::string Recipe::HostDirectory(const std::string& containerName, std::string_view subdirectory) {
  return docker::HostVolumePathPrefix() + "/" + containerName + "/" + std::string(subdirectory);
}

Result<std::string> Recipe::MakeDirectory(const std::string& containerName,
                                          std::string_view subdirectory, std::string_view what) {
  std::string dir = HostDirectory(containerName, subdirectory);
  // The name is checked before anything is created: with ".." the joined path would leave the host
  // volume prefix. A rejected name and a failed creation share the same error wrapping below.
  Result<> made = metadata::CheckPathComponent("container name", containerName);
  if (made) made = MakeDirectories(dir, 0755);
  if (!made) {
    return Fail(Wrap(fmt::format("failed to create {} directory", what), made.error()));
  }
  return dir;
}

Result<std::string> Recipe::MakeConfigAndDataDirectories(const std::string& containerName,
                                                         std::string_view configSubdirectory) {
  auto configDir = MakeDirectory(containerName, configSubdirectory, "config");
  if (!configDir) return configDir;
  // If this fails, the configuration directory already made stays in place. The data path is
  // dropped because callers need only the configuration path, to render files into.
  if (auto dataDir = MakeDirectory(containerName, "data", "data"); !dataDir) return dataDir;
  return configDir;
}

Result<openapi::ListServicesResponseService> Recipe::ContainerRecord(
    const std::string& containerName, const ContainerSpec& spec) const {
  // Checked up front because nlohmann's dump() throws on invalid UTF-8, whereas this way the
  // caller gets an ordinary error. Arguments are counted from 1 in the text, so a bad spec.args[1]
  // is reported as "argument 2".
  for (size_t i = 0; i < spec.args.size(); ++i) {
    if (!IsUtf8(spec.args[i])) {
      return Failf("argument {} of container {} is not valid UTF-8: {}", i + 1, containerName,
                   text::Quote(spec.args[i]));
    }
  }
  openapi::ListServicesResponseService record;
  record.ServiceUuid = std::string(service_.uuid);
  record.ServiceId = std::string(service_.id);
  record.ServiceName = std::string(service_.id);
  const auto image = engine_->GetPlatformImage(spec.imageKind);
  record.ServiceConfiguration.Docker.Image = image.Image;
  record.ServiceConfiguration.Docker.ImageVersion = image.ImageVersion;
  record.ServiceConfiguration.Docker.Hostname = containerName;
  // An empty vector would dump as "[]", which is not the same as leaving Args unset; {"-a", "-b"}
  // becomes the text ["-a","-b"].
  if (!spec.args.empty())
    record.ServiceConfiguration.Docker.Args = nlohmann::json(spec.args).dump();
  record.Volumes = spec.volumes;
  return record;
}

void Recipe::NoteChange(const std::string& containerName, bool configChanged) {
  (void)reloads_.Due(containerName, configChanged);
}

Result<> Recipe::StartOrReload(const std::string& containerName, const ContainerSpec& spec,
                               bool configChanged) {
  // Due runs before anything that can fail, so the change is on record first. If a run with
  // configChanged true fails in the restart check, the next run passes false and still gets reload
  // = true.
  Result<> applied = StartOrSignal(containerName, spec, reloads_.Due(containerName, configChanged));
  if (applied) reloads_.Done(containerName);  // signalled or re-created: the files are taken up
  return applied;
}

Result<> Recipe::SignalReload(const std::string& containerName, bool configChanged) {
  // Uses the same per-container entry as StartOrReload and NoteChange, so a change recorded by one
  // of them can be settled by another.
  return reloads_.TakeIfDue(containerName, configChanged,
                            [&] { return SendHangup(containerName); });
}

Result<> Recipe::SendHangup(const std::string& containerName) {
  auto sent = engine_->SendSignalToContainer(containerName, "SIGHUP");
  if (!sent) {
    // Logged here because StartOrSignal looks only at success or failure and drops the error when
    // it goes on to re-create.
    log::Printf("{} Failed to send signal {} to container {}: {}", texts_.tag, "SIGHUP",
                containerName, sent.error());
  }
  return sent;
}

Result<> Recipe::StartOrSignal(const std::string& containerName, const ContainerSpec& spec,
                               bool reload) {
  const auto built = ContainerRecord(containerName, spec);
  if (!built) return Fail(built.error());
  const openapi::ListServicesResponseService& record = *built;
  // Fresh start is fixed to true and outdated to false, whatever the caller passed to StartSidecar
  // for the sidecar.
  auto restart = engine_->NeedsContainerRestart(record, containerName, true, false);
  if (!restart) {
    if (!texts_.wrapRestartCheckError) return Fail(restart.error());
    return Fail(Wrap(fmt::format("failed to check if container {} is running", containerName),
                     restart.error()));
  }
  bool recreate = *restart;
  // The order of the tests matters: a container about to be re-created gets no signal, since the
  // new one reads the files when it starts. SIGHUP goes out only if the engine saw no need for a
  // restart and a change is due.
  if (reload && !recreate && !SendHangup(containerName)) {
    log::Printf("{} => force restart", texts_.tag);
    recreate = true;
  }
  // Reached both when nothing was due and when the signal was delivered; each counts as success,
  // so StartOrReload clears the owed entry.
  if (!recreate) return {};
  // Written before the attempt, so the line also appears when RunContainer then fails.
  if (texts_.logStart) log::Printf("{} Start container {}", texts_.tag, containerName);
  return engine_->RunContainer(record, containerName, false, false, docker::unlessStopped());
}

}  // namespace kestovan::monitoring
