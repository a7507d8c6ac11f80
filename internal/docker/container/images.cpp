/*
 * Builds image references and pulls images, from environment variables for platform images and
 * from the docker configuration for a service's own. getPrivateRegistryInfo decides whether a
 * configuration has a usable private registry; ServiceImageReference uses the answer for the
 * prefix and PullImage for the credentials, so both follow one rule. PullImage takes the finished
 * reference in `info.Image` and never adds the registry itself. Apart from the constant table of
 * defaults there is no state, and the environment is read again on each call.
 */
#include "internal/docker/container/images.hpp"

#include <array>
#include <utility>

#include "internal/base/log.hpp"
#include "internal/docker/engine/registry_auth.hpp"
#include "internal/metadata/env.hpp"
#include "internal/utils/structmap/map_interface.hpp"

#ifndef KESTOVAN_MARKETPLACE_REGISTRY_DEFAULT
#define KESTOVAN_MARKETPLACE_REGISTRY_DEFAULT "registry.kestovan.internal"
#endif

namespace kestovan::docker {
namespace {

struct PlatformImageDefault {
  std::string_view kind;
  std::string_view name;
  std::string_view version;
};

// The size is written out: an eleventh entry does not compile until it is raised, and a size
// larger than the list would add entries with an empty kind.
constexpr std::array<PlatformImageDefault, 10> kPlatformImages = {{
    {"ENVOY", "envoy", "1.35"},
    {"HAPROXY", "haproxy", "3.2"},
    {"NGINX", "nginx", "1.29"},
    {"GIT", "git", "2.30.2"},
    {"MIMIR", "mimir", "2.17"},
    {"ALERTMANAGER", "alertmanager", "0.32"},
    {"PROMETHEUS", "prometheus", "3.11"},
    {"VECTOR", "vector", "0.54"},
    {"VICTORIALOGS", "victoria-logs", "1.38"},
    {"BACKUP_VOLUME", "backup-volumes", "4.0.0"},
}};

// Removes the prefix once at most; the result is a view into the caller's text.
std::string_view StripPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

std::string GetMarketplaceRegistry() {
  return metadata::GetEnvOrDefault("KESTOVAN_MARKETPLACE_REGISTRY",
                                   KESTOVAN_MARKETPLACE_REGISTRY_DEFAULT);
}

ContainerOperations::PlatformImage GetPlatformImage(std::string_view kind) {
  // Starts with empty defaults, so an unknown kind is no error. With registry "r" and no variables
  // set, kind "FOO" gives Image "r/" and an empty version.
  PlatformImageDefault defaults{kind, "", ""};
  for (const auto& image : kPlatformImages) {
    if (image.kind == kind) defaults = image;
  }
  // For "GIT" this is KESTOVAN_DOCKER_GIT_IMAGE, and the version comes from
  // KESTOVAN_DOCKER_GIT_IMAGE_VERSION.
  const std::string variable = "KESTOVAN_DOCKER_" + std::string(kind) + "_IMAGE";
  return {GetMarketplaceRegistry() + "/" + metadata::GetEnvOrDefault(variable, defaults.name),
          metadata::GetEnvOrDefault(variable + "_VERSION", defaults.version)};
}

std::string PlatformImageReference(std::string_view kind) {
  auto image = GetPlatformImage(kind);
  return image.Image + ":" + image.ImageVersion;
}

std::optional<PrivateRegistryInfo> getPrivateRegistryInfo(
    const openapi::ServiceConfigurationDockerSchema& configuration) {
  if (!configuration.IsPrivateRegistry) return std::nullopt;
  std::string login = structmap::MapInterfaceToString(configuration.ClearCredentials, "login");
  // Kept in a named string because `registry` below is a view into it; a temporary would be gone
  // before the view is copied.
  const std::string written =
      structmap::MapInterfaceToString(configuration.ClearCredentials, "registry");
  std::string_view registry = StripPrefix(StripPrefix(written, "https://"), "http://");
  if (registry.ends_with('/')) registry.remove_suffix(1);
  if (login.empty() || registry.empty()) return std::nullopt;
  return PrivateRegistryInfo{
      std::move(login), std::string(registry),
      configuration.EncryptedValues.value_or(std::map<std::string, std::string>{}),
      configuration.SecretUuid};
}

std::string ServiceImageReference(const openapi::ServiceConfigurationDockerSchema& configuration) {
  std::string reference = configuration.Image + ":" + configuration.ImageVersion;
  if (auto registry = getPrivateRegistryInfo(configuration)) {
    reference = registry->Registry + "/" + reference;
  }
  return reference;
}

Result<> PullImage(DockerCLIInterface& engine, OrchestratorClient& orchestrator,
                   const PullImageInfo& info, bool force) {
  if (!force) {
    // The engine filters by the exact reference asked for, so another tag of the same image does
    // not count as present.
    auto listed =
        engine.ImageList(Context::Background(), {.Filters = {{"reference", {info.Image}}}});
    if (!listed || !listed->empty()) {
      log::Printf("[Docker] Image {} already pulled", info.Image);
      return {};
    }
  }
  log::Printf("[Docker] Pulling image {}", info.Image);

  ImagePullOptions options;
  // Only the credentials come from here. Without a private registry the options stay empty and the
  // pull is anonymous.
  if (auto registry = getPrivateRegistryInfo(info.ServiceConfiguration)) {
    const auto request =
        ServiceSecretRequest({{registry->SecretUuid, registry->EncryptedValues}}, info.ServiceUuid,
                             info.EnvironmentUuid, info.WorkspaceUuid, false);
    auto secrets = orchestrator.GetSecret(Context::Background(), request);
    if (!secrets) return Fail(Wrap("failed to get secrets", secrets.error()));
    // Stays empty when the answer has no entry for this secret or the entry has no "password"
    // field; the pull is then tried with the empty password and the registry decides.
    std::string password;
    if (secrets->DecryptedSecrets) {
      auto secret = secrets->DecryptedSecrets->find(registry->SecretUuid);
      if (secret != secrets->DecryptedSecrets->end()) {
        auto field = secret->second.find("password");
        if (field != secret->second.end()) password = field->second;
      }
    }
    try {
      options.RegistryAuth = EncodeAuthConfig({registry->Login, password, registry->Registry});
    } catch (const nlohmann::json::exception&) {
      // A text that is not UTF-8; the library's message would quote a byte of it.
      return Fail(Error("failed to marshal auth config: invalid UTF-8 in the credentials"));
    }
  }

  auto pulled = engine.ImagePull(Context::Background(), info.Image, options);
  if (!pulled) {
    log::Printf("[Docker] Failed to pull image {}: {}", info.Image, pulled.error());
    return Fail(pulled.error());
  }
  return {};
}

}  // namespace kestovan::docker
