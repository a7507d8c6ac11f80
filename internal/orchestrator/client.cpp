#include "internal/orchestrator/client.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/metadata/job_id.hpp"
#include "internal/orchestrator/identity.hpp"

namespace kestovan::orchestrator {
namespace {

using openapi::APIClient;

// Reports and claims that must not be lost to a stopping caller go out on this context; the
// request time limit of the REST client still bounds them.
Context Own() { return Context::Background(); }

// Runs `op` on a fresh client carrying `headers`.
template <class F>
auto WithClient(const Headers& headers, F&& op) -> decltype(op(std::declval<APIClient&>())) {
  auto client = GetOrchestratorClient(headers);
  if (!client) return Fail(client.error());
  return op(**client);
}

// For operations whose decoded answer nobody reads.
template <class T>
Result<> Discard(Result<T> result) {
  if (!result) return Fail(result.error());
  return {};
}

// The token header of a request; a token that a header cannot carry gives way to the stored one,
// so that the request still goes out.
Headers WithToken(std::string_view token) { return {{"x-jwt-token", TokenToSend(token)}}; }

// Removes one leading "+" (which std::from_chars does not take); false when what is left
// cannot start a number of its own ("", or a second sign).
bool StripPlus(std::string_view& s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return false;
  }
  return !s.empty();
}

// A 32-bit integer: optional sign, decimal digits only.
Result<int32_t> ParseInt32(std::string_view s) {
  std::string_view digits = s;
  int32_t value = 0;
  std::from_chars_result parsed{};
  if (StripPlus(digits)) {
    parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  }
  if (digits.empty() || parsed.ec == std::errc::invalid_argument ||
      parsed.ptr != digits.data() + digits.size()) {
    return Failf("parsing {}: invalid syntax", text::Quote(s));
  }
  if (parsed.ec == std::errc::result_out_of_range) {
    return Failf("parsing {}: value out of range", text::Quote(s));
  }
  return value;
}

// A decimal number rounded to the nearest 32-bit float, then truncated toward zero. A value
// that is not finite or does not fit in 32 bits afterwards cannot be reported.
Result<int32_t> ParseTruncatedFloat(std::string_view s) {
  std::string_view digits = s;
  float value = 0;
  std::from_chars_result parsed{};
  if (StripPlus(digits)) {
    parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                             std::chars_format::general);
  }
  if (digits.empty() || parsed.ec == std::errc::invalid_argument ||
      parsed.ptr != digits.data() + digits.size()) {
    return Failf("parsing {}: invalid syntax", text::Quote(s));
  }
  const double truncated = std::trunc(static_cast<double>(value));
  if (parsed.ec == std::errc::result_out_of_range || !std::isfinite(value) ||
      truncated < std::numeric_limits<int32_t>::min() ||
      truncated > std::numeric_limits<int32_t>::max()) {
    return Failf("parsing {}: value out of range", text::Quote(s));
  }
  return static_cast<int32_t>(truncated);
}

void ApplyResourceVariable(const char* name, Result<int32_t> (*parse)(std::string_view),
                           int32_t& field) {
  const char* raw = std::getenv(name);
  std::string_view value = raw ? raw : "";
  auto parsed = parse(value);
  if (!parsed) {
    log::Printf("[Orchestrator] Failed to parse {} envvar ({}): {}", name, value, parsed.error());
    return;
  }
  field = *parsed;
}

}  // namespace

Result<std::unique_ptr<APIClient>> GetOrchestratorClient(const Headers& headers) {
  const std::string& url = GetOrchestratorUrl();
  static const RE2* scheme_pattern = new RE2(R"(([\w]*)://)");
  std::string scheme;
  if (!RE2::PartialMatch(url, *scheme_pattern, &scheme)) {
    return Failf("invalid orchestrator URL {}: no scheme", text::Quote(url));
  }
  std::string host = url;
  for (std::string_view prefix : {"http://", "https://"}) {
    if (size_t at = host.find(prefix); at != std::string::npos) host.erase(at, prefix.size());
  }
  openapi::Configuration config{
      .BasePath = "",
      .Host = std::move(host),
      .Scheme = std::move(scheme),
      .DefaultHeader = {{"X-Instance-Uuid", GetInstanceUuid()},
                        {"X-Environment-Group-Uuid", GetEnvironmentGroupUuid()},
                        {"X-Signature", GetSignature()}},
      .UserAgent = "",
  };
  for (const auto& [name, value] : headers) config.DefaultHeader[name] = value;
  return std::make_unique<APIClient>(std::move(config));
}

Result<> Client::ClaimEnvironmentGroupServerInit(
    const openapi::ClaimEnvironmentGroupServerInitRequest& request) const {
  return WithClient(WithToken(GetJWT()), [&](APIClient& c) {
    return c.EnvironmentsApi.ClaimEnvironmentGroupServerInit(Own(), request);
  });
}

Result<std::vector<openapi::EnvironmentGroupServerInit>>
Client::ListEnvironmentGroupServerInitsByWorker(std::string_view workerId) const {
  return WithClient(WithToken(GetJWT()),
                    [&](APIClient& c) -> Result<std::vector<openapi::EnvironmentGroupServerInit>> {
                      auto answer = c.EnvironmentsApi.ListEnvironmentGroupServerInitsByWorker(
                          Own(), workerId);
                      if (!answer) return Fail(answer.error());
                      return std::move(answer->EnvironmentGroupServerInits);
                    });
}

Result<> Client::UpdateDnsCertbotJob(const Context&,
                                     const openapi::UpdateDnsCertbotJobRequest& request) const {
  return WithClient(
      {}, [&](APIClient& c) { return c.EnvironmentsApi.UpdateDnsCertbotJob(Own(), request); });
}

Result<> Client::UpdateEnvironmentGroupServerInitStatus(
    openapi::UpdateInstanceStatusRequest request, const EnvironmentServerInfo& result) const {
  Headers headers = WithToken(request.Jwt);
  if (!result.WireguardIp.empty()) request.PublicIp = result.WireguardIp;
  if (result.WireguardPublicPort > 0) request.WireguardPublicPort = result.WireguardPublicPort;
  if (!result.Error.empty()) {
    request.Error = result.Error;
    request.Success = false;
  } else if (!result.WireguardPublicKey.empty()) {
    request.WireguardPublicKey = result.WireguardPublicKey;
    request.Success = true;
  }
  return WithClient(headers, [&](APIClient& c) {
    return c.EnvironmentsApi.UpdateEnvironmentGroupServerInitStatusAsProvisioner(Own(), request);
  });
}

Result<> Client::UpdateEnvironmentDeleteStatus(
    const openapi::UpdateInstanceStatusRequest& request) const {
  return WithClient(WithToken(request.Jwt), [&](APIClient& c) {
    return c.EnvironmentsApi.UpdateEnvironmentGroupServerStopStatusAsProvisioner(Own(), request);
  });
}

Result<> Client::UpdateMonitoringJobStatus(
    const openapi::UpdateMonitoringStatusRequest& request) const {
  return WithClient({}, [&](APIClient& c) {
    return c.EnvironmentsApi.UpdateMonitoringJobStatus(Own(), request);
  });
}

Result<> Client::UpdateSpireTrustBundle(
    const openapi::UpdateSpireTrustBundleRequest& request) const {
  return WithClient(
      {}, [&](APIClient& c) { return c.EnvironmentsApi.UpdateSpireTrustBundle(Own(), request); });
}

Result<> Client::UpdateInstanceStatus(const Context&,
                                      openapi::UpdateInstanceStatusRequest request) const {
  ApplyResourceVariable("INSTANCE_CPU_CORES", &ParseInt32, request.CpuCores);
  ApplyResourceVariable("INSTANCE_CPU_MHZ", &ParseTruncatedFloat, request.CpuMhz);
  ApplyResourceVariable("INSTANCE_MEMORY_GB", &ParseTruncatedFloat, request.MemoryGiB);
  ApplyResourceVariable("INSTANCE_STORAGE_GB", &ParseTruncatedFloat, request.StorageGiB);
  auto sent = WithClient(
      {}, [&](APIClient& c) { return c.InstancesApi.UpdateInstanceInitStatus(Own(), request); });
  if (!sent) {
    log::Printf(
        "[Orchestrator] Failed to update instance init status for environment group {} - "
        "instance {}: {}",
        request.EnvironmentGroupUuid, request.InstanceUuid, sent.error());
  }
  return sent;
}

Result<> Client::UpdateLoadBalancerInstanceInitStatus(
    const Context& ctx, const openapi::UpdateInstanceStatusRequest& request) const {
  return WithClient({}, [&](APIClient& c) {
    return c.LoadBalancersApi.UpdateLoadBalancerInstanceInitStatus(ctx, request);
  });
}

Result<openapi::GetSecretResponse> Client::GetSecret(
    const Context& ctx, const openapi::GetSecretRequest& request) const {
  return WithClient({}, [&](APIClient& c) { return c.SecretsApi.GetSecret(ctx, request); });
}

Result<> Client::TriggerWorkerReady(std::string_view jwt) const {
  return WithClient(WithToken(jwt), [&](APIClient& c) {
    return Discard(c.ServicesApi.RelocateEmptyReplicas(Own()));
  });
}

Result<> Client::StartContainerCron(
    const openapi::ListServicesResponseService& service,
    const openapi::ServiceDeploymentCronHistory& cronHistory) const {
  if (cronHistory.ContainerId.empty()) return {};
  auto job_id = metadata::GetContainerJobId(cronHistory.ContainerId);
  if (!job_id) {
    return Fail(Wrap(fmt::format("failed to get jobId for container {}", cronHistory.ContainerId),
                     job_id.error()));
  }
  Headers headers = {{"x-jwt-token", GetJWT()}, {"x-job-id", *job_id}};
  return WithClient(headers, [&](APIClient& c) {
    return Discard(
        c.ServicesApi.StartContainerCron(Own(), service.ServiceUuid, cronHistory.ContainerId));
  });
}

Result<> Client::DoneContainerCron(std::string_view serviceUuid, std::string_view containerId,
                                   const openapi::UpdateCronHistoryRequest& request,
                                   const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.DoneContainerCron(Own(), serviceUuid, containerId, request));
  });
}

Result<> Client::UpdateServiceHealthCheck(
    const Context& ctx, const openapi::UpdateServiceHealthCheckForInstanceContainerRequest& request,
    const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return c.ServicesApi.UpdateServiceHealthCheckForInstanceContainer(ctx, request);
  });
}

Result<> Client::UpdateServiceStatus(
    const Context& ctx, const openapi::UpdateServiceStatusForInstanceContainerRequest& request,
    const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return c.ServicesApi.UpdateServiceStatusForInstanceContainer(ctx, request);
  });
}

Result<> Client::OpenSsh(std::string_view jwt, std::string_view serviceUuid,
                         std::string_view containerId, std::string_view serviceSshUuid) const {
  auto sent = WithClient(WithToken(jwt), [&](APIClient& c) {
    return Discard(c.SshApi.OpenSsh(Own(), serviceUuid, containerId, serviceSshUuid));
  });
  if (!sent) log::Printf("[SSH] Failed to open SSH: {}", sent.error());
  return sent;
}

Result<> Client::CloseSsh(std::string_view jwt, std::string_view serviceUuid,
                          std::string_view containerId, std::string_view serviceSshUuid) const {
  auto sent = WithClient(WithToken(jwt), [&](APIClient& c) {
    return Discard(c.SshApi.CloseSsh(Own(), serviceUuid, containerId, serviceSshUuid));
  });
  if (!sent) log::Printf("[SSH] Failed to close SSH: {}", sent.error());
  return sent;
}

// Backups and restores: arguments pass through unchanged.

Result<openapi::StartBackupResponse> Client::StartServiceBackup(
    const Context&, const openapi::StartBackupRequest& request, const Headers& headers) const {
  return WithClient(headers,
                    [&](APIClient& c) { return c.ServicesApi.StartBackup(Own(), request); });
}

Result<> Client::DoneServiceBackup(const Context& ctx, const openapi::DoneBackupRequest& request,
                                   const Headers& headers) const {
  return WithClient(headers,
                    [&](APIClient& c) { return Discard(c.ServicesApi.DoneBackup(ctx, request)); });
}

Result<openapi::ListInstanceForceBackupResponse> Client::ListForceBackup(
    const Context& ctx, const openapi::ListForceBackupRequest& request) const {
  return WithClient({}, [&](APIClient& c) { return c.ServicesApi.ListForceBackup(ctx, request); });
}

Result<> Client::StartForceBackup(const Context& ctx,
                                  const openapi::StartForceBackupRequest& request,
                                  const Headers& headers) const {
  return WithClient(
      headers, [&](APIClient& c) { return Discard(c.ServicesApi.StartForceBackup(ctx, request)); });
}

Result<> Client::DoneForceBackup(const Context& ctx, const openapi::DoneForceBackupRequest& request,
                                 const Headers& headers) const {
  return WithClient(
      headers, [&](APIClient& c) { return Discard(c.ServicesApi.DoneForceBackup(ctx, request)); });
}

Result<std::vector<openapi::ServiceRestoreForce>> Client::ListForceRestore(
    const Context& ctx, const openapi::ListForceBackupRequest& request) const {
  return WithClient({}, [&](APIClient& c) { return c.ServicesApi.ListForceRestore(ctx, request); });
}

Result<> Client::DoneForceRestore(const Context& ctx,
                                  const openapi::DoneForceRestoreRequest& request,
                                  const Headers& headers) const {
  return WithClient(
      headers, [&](APIClient& c) { return Discard(c.ServicesApi.DoneForceRestore(ctx, request)); });
}

Result<> Client::CreateDatabaseRestore(const Context& ctx,
                                       const openapi::CreateDatabaseForceRestoreRequest& request,
                                       const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.CreateDatabaseRestore(ctx, request));
  });
}

Result<openapi::StartRestoreResponse> Client::StartDatabaseRestore(
    const Context& ctx, const openapi::StartDatabaseRestoreRequest& request,
    const Headers& headers) const {
  return WithClient(headers,
                    [&](APIClient& c) { return c.ServicesApi.StartDatabaseRestore(ctx, request); });
}

Result<> Client::DoneDatabaseRestore(const Context& ctx,
                                     const openapi::DoneForceRestoreRequest& request,
                                     const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.DoneDatabaseRestore(ctx, request));
  });
}

Result<openapi::StartBackupResponse> Client::StartMicrovmBackup(
    const Context&, const openapi::StartBackupRequest& request, const Headers& headers) const {
  return WithClient(headers,
                    [&](APIClient& c) { return c.ServicesApi.StartMicrovmBackup(Own(), request); });
}

Result<> Client::DoneMicrovmBackup(const Context& ctx, const openapi::DoneBackupRequest& request,
                                   const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.DoneMicrovmBackup(ctx, request));
  });
}

Result<openapi::ListInstanceForceBackupResponse> Client::ListMicrovmForceBackup(
    const Context& ctx, const openapi::ListForceBackupRequest& request) const {
  return WithClient(
      {}, [&](APIClient& c) { return c.ServicesApi.ListMicrovmInstanceForceBackup(ctx, request); });
}

Result<> Client::StartMicrovmForceBackup(const Context& ctx,
                                         const openapi::StartForceBackupRequest& request,
                                         const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.StartMicrovmInstanceForceBackup(ctx, request));
  });
}

Result<> Client::DoneMicrovmForceBackup(const Context& ctx,
                                        const openapi::DoneForceBackupRequest& request,
                                        const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.DoneMicrovmInstanceForceBackup(ctx, request));
  });
}

Result<std::vector<openapi::MicrovmRestoreForce>> Client::ListMicrovmForceRestore(
    const Context& ctx, const openapi::ListForceBackupRequest& request) const {
  return WithClient({}, [&](APIClient& c) {
    return c.ServicesApi.ListMicrovmInstanceForceRestore(ctx, request);
  });
}

Result<> Client::StartMicrovmForceRestore(const Context& ctx,
                                          const openapi::StartForceBackupRequest& request,
                                          const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.StartMicrovmInstanceForceRestore(ctx, request));
  });
}

Result<> Client::DoneMicrovmForceRestore(const Context& ctx,
                                         const openapi::DoneForceRestoreRequest& request,
                                         const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.ServicesApi.DoneMicrovmInstanceForceRestore(ctx, request));
  });
}

Result<openapi::StartInstanceBackupResponse> Client::StartInstanceBackup(
    const Context& ctx, const openapi::StartInstanceBackupRequest& request,
    const Headers& headers) const {
  return WithClient(headers,
                    [&](APIClient& c) { return c.InstancesApi.StartInstanceBackup(ctx, request); });
}

Result<> Client::DoneInstanceBackup(const Context& ctx,
                                    const openapi::DoneInstanceBackupRequest& request,
                                    const Headers& headers) const {
  return WithClient(headers, [&](APIClient& c) {
    return Discard(c.InstancesApi.DoneInstanceBackup(ctx, request));
  });
}

Result<openapi::ListInstanceForceBackupResponse> Client::ListInstanceForceBackup(
    const Context& ctx) const {
  return WithClient({}, [&](APIClient& c) { return c.InstancesApi.ListInstanceForceBackup(ctx); });
}

Result<> Client::StartInstanceForceBackup(const Context& ctx) const {
  return WithClient(
      {}, [&](APIClient& c) { return Discard(c.InstancesApi.StartInstanceForceBackup(ctx)); });
}

Result<> Client::DoneInstanceForceBackup(
    const Context& ctx, const openapi::DoneInstanceForceBackupRequest& request) const {
  return WithClient({}, [&](APIClient& c) {
    return Discard(c.InstancesApi.DoneInstanceForceBackup(ctx, request));
  });
}

Result<std::vector<openapi::InstancePoolPersistentVolumeBackupRestore>>
Client::ListInstanceForceRestore(const Context& ctx) const {
  return WithClient({}, [&](APIClient& c) { return c.InstancesApi.ListInstanceForceRestore(ctx); });
}

Result<> Client::DoneInstanceForceRestore(
    const Context& ctx, const openapi::DoneInstanceForceBackupRequest& request) const {
  return WithClient({}, [&](APIClient& c) {
    return Discard(c.InstancesApi.DoneInstanceForceRestore(ctx, request));
  });
}

Result<openapi::ListPersistentSharedVolumesResponse> Client::ListPersistentSharedVolumes(
    const Context& ctx) const {
  return WithClient({},
                    [&](APIClient& c) { return c.InstancesApi.ListPersistentSharedVolumes(ctx); });
}

}  // namespace kestovan::orchestrator
