// pkg/externals/orchestrator/generated/records_service.hpp
//
// The service deployment records: the bodies of the services streams (ListServicesResponse for
// instances and load balancers, ListAllServicesResponse for the server), one service deployment
// with its replicas, links, load-balancer rules, ports, constraints, restart policy, health
// checks and cron runs, certificates and identities, and their enumerations. Received only,
// except X509Certificate, which certificate-job reports send back. Field types and wire rules:
// records_base.hpp and wire_json.hpp.
#pragma once

#include "pkg/externals/orchestrator/generated/records_base.hpp"
#include "pkg/externals/orchestrator/generated/records_content.hpp"

namespace kestovan::openapi {

// Status of a job, a replica, a cron run or a restore.
using Status = std::string;
// Statuses are plain strings, not an enumeration, so a word outside this list can still be held
// and simply equals none of the constants. Comparison is exact: "pending" does not match. Code
// that branches on a status needs a path for values it does not know.
inline constexpr std::string_view kStatusPending = "PENDING";
inline constexpr std::string_view kStatusInProgress = "IN_PROGRESS";
// This word gives the stage, not the result. Records that have a Status also have a separate
// Success field, so a reader that needs the outcome must look at both.
inline constexpr std::string_view kStatusDone = "DONE";

// Desired state of a service, a replica or a server initialisation.
using DeploymentState = std::string;
// This is what should be the case, while Status above tells how far the work has come. A replica
// has one field for each, and they can differ, for example DEPLOYED with PENDING.
inline constexpr std::string_view kDeploymentStateDeployed = "DEPLOYED";
inline constexpr std::string_view kDeploymentStatePaused = "PAUSED";
// A value of its own, not a variant of DEPLOYED: a test against kDeploymentStateDeployed alone
// does not match a redeployed service, so code that means both must compare with both.
inline constexpr std::string_view kDeploymentStateRedeployed = "REDEPLOYED";

// Carried unchanged; the worker compares no value.
using DeploymentStrategy = std::string;
using ServiceDeploymentAction = std::string;

// What happens after too many failed health checks.
using ServiceHealthCheckRestartPolicy = std::string;
// Lower case with a hyphen, unlike the upper-case states above. The comparison is with the exact
// text.
inline constexpr std::string_view kServiceHealthCheckRestartPolicyOnFailure = "on-failure";

// ServiceDeploymentInstanceHealthCheck, a health-check result held by the orchestrator for a
// replica
#define KESTOVAN_FIELDS_ServiceDeploymentInstanceHealthCheck(X) \
  X(int32_t, Attempts, "attempts", kRequired)                   \
  X(int32_t, ExitCode, "exitCode", kRequired)                   \
  X(std::string, Name, "name", kRequired)                       \
  X(bool, IsTimeout, "isTimeout", kRequired)                    \
  X(bool, Success, "success", kRequired)
// Results carry no id of the check except Name, so the name is what links a result to its
// ServiceHealthCheck entry. This record must be defined before ListServiceResponseReplica, which
// holds a list of them.
KESTOVAN_RECORD(ServiceDeploymentInstanceHealthCheck);

// ServiceDeploymentReplicaPort, a port of one replica
#define KESTOVAN_FIELDS_ServiceDeploymentReplicaPort(X)     \
  X(int32_t, ServicePort, "servicePort", kRequired)         \
  X(int32_t, ServiceMeshPort, "serviceMeshPort", kRequired) \
  X(std::string, Protocol, "protocol", kRequired)           \
  X(bool, IsPublic, "isPublic", kRequired)                  \
  X(StrList, AllowedServiceIds, "allowedServiceIds", kOptional)
// ServicePort is the port of the service and ServiceMeshPort the one given to this replica. With
// servicePort 8080 and serviceMeshPort 20001, a lookup by 8080 yields 20001, and another replica
// may yield a different number. AllowedServiceIds can be missing, which leaves an empty list; the
// record itself does not say whether that means everyone or no one.
KESTOVAN_RECORD(ServiceDeploymentReplicaPort);

// ListServiceResponseReplica, one replica of a service (also the element of a link's replica list)
#define KESTOVAN_FIELDS_ListServiceResponseReplica(X)                                    \
  X(DeploymentState, DesiredState, "desiredState", kOptional)                            \
  X(openapi::Status, Status, "status", kOptional)                                        \
  X(int32_t, Attempts, "attempts", kOptional)                                            \
  X(std::string, InstanceUuid, "instanceUuid", kOptional)                                \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kOptional)                        \
  X(std::string, PrivateIp, "privateIp", kOptional)                                      \
  X(std::string, ContainerId, "containerId", kOptional)                                  \
  X(bool, Success, "success", kOptional)                                                 \
  X(bool, CanReceiveTraffic, "canReceiveTraffic", kOptional)                             \
  X(std::string, Error, "error", kOptional)                                              \
  X(List<ServiceDeploymentInstanceHealthCheck>, HealthChecks, "healthChecks", kOptional) \
  X(List<ServiceDeploymentReplicaPort>, Ports, "ports", kOptional)                       \
  X(Time, CreatedAt, "createdAt", kOptional)                                             \
  X(bool, IsOutdated, "isOutdated", kOptional)
// Every field is optional, so no id, address or container can be taken for granted: a replica may
// be listed before it has a ContainerId or PrivateIp. Check for an empty string before using one.
// Links use the same record for the replicas of the service they point to, so a change here
// affects both places. CanReceiveTraffic is separate from Success and Status and should be read on
// its own.
KESTOVAN_RECORD(ListServiceResponseReplica);

// ServiceRunLoadBalancerRule, a routing rule of the load balancer
#define KESTOVAN_FIELDS_ServiceRunLoadBalancerRule(X)                                     \
  X(int32_t, PublicPort, "publicPort", kRequired)                                         \
  X(int32_t, ServicePort, "servicePort", kRequired)                                       \
  X(std::string, ServiceId, "serviceId", kRequired)                                       \
  X(std::string, LoadBalancerRuleUuid, "loadBalancerRuleUuid", kRequired)                 \
  X(std::string, Domain, "domain", kRequired)                                             \
  X(std::string, UrlPrefix, "urlPrefix", kOptional)                                       \
  X(std::string, Protocol, "protocol", kRequired)                                         \
  X(std::string, AllowedIpRanges, "allowedIpRanges", kOptional)                           \
  X(std::string, LoadBalancerCustomDomainUuid, "loadBalancerCustomDomainUuid", kOptional) \
  X(std::string, LoadBalancerCustomDomain, "loadBalancerCustomDomain", kOptional)         \
  X(bool, SslEnabled, "sslEnabled", kOptional)
// A rule leads from PublicPort to ServicePort of the service named by ServiceId: with publicPort
// 443 and servicePort 8080, requests accepted on 443 belong to port 8080 there. AllowedIpRanges is
// one string, not a list, so it has to be split before single ranges can be used. The custom
// domain and its id are optional and stand beside the required Domain, so an empty custom domain
// still leaves a name to route by.
KESTOVAN_RECORD(ServiceRunLoadBalancerRule);

// ListServicesResponseServiceLink, a dependency of the service on another service
#define KESTOVAN_FIELDS_ListServicesResponseServiceLink(X)                               \
  X(int32_t, ToServicePort, "toServicePort", kRequired)                                  \
  X(int32_t, LocalExposedPort, "localExposedPort", kRequired)                            \
  X(List<ListServiceResponseReplica>, Replicas, "replicas", kRequired)                   \
  X(List<ServiceRunLoadBalancerRule>, LoadBalancerRules, "loadBalancerRules", kOptional) \
  X(std::string, EnvironmentUuid, "environmentUuid", kOptional)                          \
  X(std::string, ToServiceId, "toServiceId", kRequired)                                  \
  X(std::string, ToServiceProtocol, "toServiceProtocol", kOptional)                      \
  X(std::string, VariableHost, "variableHost", kOptional)                                \
  X(std::string, VariablePort, "variablePort", kOptional)                                \
  X(std::string, VariableAddress, "variableAddress", kOptional)
// ToServicePort is the port on the target service, LocalExposedPort the one on the side of the
// dependent service. With toServicePort 5432 and localExposedPort 10000, the caller uses 10000 and
// the target listens on 5432. Both are integers, whereas VariableHost, VariablePort and
// VariableAddress are strings. Replicas is required and carries full replica records, so the
// target's addresses and ports arrive with the link and need no second lookup.
KESTOVAN_RECORD(ListServicesResponseServiceLink);

// X509Certificate, a certificate with its key (also sent in certificate-job reports)
#define KESTOVAN_FIELDS_X509Certificate(X)              \
  X(int64_t, ExpiresAt, "expiresAt", kRequired)         \
  X(std::string, Domain, "domain", kRequired)           \
  X(std::string, Certificate, "certificate", kRequired) \
  X(std::string, Certkey, "certkey", kRequired)         \
  X(std::string, CertkeySecretUuid, "certkeySecretUuid", kOptional)
// The record travels in both directions, so a renamed key or changed type affects the services
// streams as well as UpdateDnsCertbotJobRequest. ExpiresAt is a 64-bit integer, not the Time type
// used for other dates, so it must not be handed to code that expects a Time. When sent,
// CertkeySecretUuid is left out if empty, while the other four keys are written.
KESTOVAN_RECORD(X509Certificate);

// ServicePortSchema, a port of the service
#define KESTOVAN_FIELDS_ServicePortSchema(X)        \
  X(int32_t, ServicePort, "servicePort", kRequired) \
  X(std::string, Protocol, "protocol", kRequired)   \
  X(bool, IsPublic, "isPublic", kRequired)
// This is the port as declared for the whole service. It has no ServiceMeshPort, because that
// belongs to a single replica; take it from ServiceDeploymentReplicaPort with the same
// ServicePort.
KESTOVAN_RECORD(ServicePortSchema);

// ServiceRunConstraints, placement constraints
#define KESTOVAN_FIELDS_ServiceRunConstraints(X)                \
  X(StrList, InstancePoolUuids, "instancePoolUuids", kOptional) \
  X(StrList, ProviderUuids, "providerUuids", kOptional)         \
  X(StrList, Tags, "tags", kOptional)
// All three lists are optional and independent, so each may be empty while another restricts
// placement. Read an empty list as no entry for that criterion, not as an error in the message.
KESTOVAN_RECORD(ServiceRunConstraints);

// IdentityApiKey
#define KESTOVAN_FIELDS_IdentityApiKey(X) \
  X(std::string, Uuid, "uuid", kRequired) \
  X(std::string, Name, "name", kRequired)
// Defined before Identity because that record nests it and needs the complete type.
KESTOVAN_RECORD(IdentityApiKey);

// Identity, who started a job (also in job, SSH and restore records)
#define KESTOVAN_FIELDS_Identity(X)       \
  X(std::string, Uuid, "uuid", kRequired) \
  X(IdentityApiKey, ApiKey, "apiKey", kOptional)
// ApiKey is optional, but its type is the record itself, with no wrapper that marks absence. Test
// its Uuid for content to learn whether a key was involved.
KESTOVAN_RECORD(Identity);

// ServiceDeploymentCronHistoryBackupInfo, what a database cron run serves
#define KESTOVAN_FIELDS_ServiceDeploymentCronHistoryBackupInfo(X)                               \
  X(std::string, DatabaseBackupConfigurationUuid, "databaseBackupConfigurationUuid", kOptional) \
  X(bool, IsRestore, "isRestore", kRequired)
// IsRestore is required and tells a restore from a backup. The configuration id is optional, so
// code must not rely on it to recognise a database run.
KESTOVAN_RECORD(ServiceDeploymentCronHistoryBackupInfo);

// ServiceDeploymentCronHistory, one cron run of the service
#define KESTOVAN_FIELDS_ServiceDeploymentCronHistory(X)                          \
  X(openapi::Status, Status, "status", kRequired)                                \
  X(std::string, InstanceUuid, "instanceUuid", kOptional)                        \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kOptional)                \
  X(std::string, ContainerId, "containerId", kRequired)                          \
  X(bool, IsForceRun, "isForceRun", kRequired)                                   \
  X(ServiceDeploymentCronHistoryBackupInfo, BackupInfo, "backupInfo", kOptional) \
  X(bool, Success, "success", kOptional)                                         \
  X(std::string, Error, "error", kOptional)                                      \
  X(Time, StartedAt, "startedAt", kOptional)                                     \
  X(Time, EndedAt, "endedAt", kOptional)
// ContainerId is required while both instance ids are optional, so the container is the dependable
// way to find a run. StartedAt and EndedAt can be missing, so a duration may be computed only when
// both are present. BackupInfo is optional as well: ordinary cron runs need not have it, and its
// IsRestore should not be read as a statement about them.
KESTOVAN_RECORD(ServiceDeploymentCronHistory);

// ServiceDeploymentRestartPolicy, the restart policy of the replicas
#define KESTOVAN_FIELDS_ServiceDeploymentRestartPolicy(X)   \
  X(int32_t, IntervalMinutes, "intervalMinutes", kOptional) \
  X(int32_t, MaxRestarts, "maxRestarts", kOptional)
// Both limits are optional int32_t values, which cannot record that a key was missing. Code that
// applies them has to decide what a value of zero means before dividing by it or counting against
// it. The interval is in minutes, so 5 here is 300 seconds when set beside the second-based fields
// of ServiceHealthCheck.
KESTOVAN_RECORD(ServiceDeploymentRestartPolicy);

// ServiceHealthCheckExec, the command of a health check
#define KESTOVAN_FIELDS_ServiceHealthCheckExec(X) \
  X(int32_t, ExitCode, "exitCode", kRequired)     \
  X(StrList, Command, "command", kRequired)
// Command is a list of strings, so arguments arrive already separated and need no shell splitting;
// an argument containing a space remains one element. ExitCode here is part of the configured
// check, while the field of the same name in ServiceDeploymentInstanceHealthCheck belongs to a
// result.
KESTOVAN_RECORD(ServiceHealthCheckExec);

// ServiceHealthCheck, one health check
#define KESTOVAN_FIELDS_ServiceHealthCheck(X)                                   \
  X(int32_t, IntervalSeconds, "intervalSeconds", kRequired)                     \
  X(int32_t, TimeoutSeconds, "timeoutSeconds", kRequired)                       \
  X(int32_t, InitialDelaySeconds, "initialDelaySeconds", kRequired)             \
  X(int32_t, Retries, "retries", kRequired)                                     \
  X(ServiceHealthCheckRestartPolicy, RestartPolicy, "restartPolicy", kRequired) \
  X(std::string, Name, "name", kRequired)                                       \
  X(ServiceHealthCheckExec, Exec, "exec", kOptional)
// All timings are in seconds. RestartPolicy is a string here, not the
// ServiceDeploymentRestartPolicy record that a service has under the same member name. Exec is
// optional, so a check may arrive without a command; test that Command has entries before running
// it. Name is required and ties later results to this check.
KESTOVAN_RECORD(ServiceHealthCheck);

// ListServicesResponseService, one service deployment
#define KESTOVAN_FIELDS_ListServicesResponseService(X)                                          \
  X(int32_t, CronLeaseDurationMinutes, "cronLeaseDurationMinutes", kOptional)                   \
  X(openapi::Status, Status, "status", kOptional)                                               \
  X(DeploymentState, DesiredState, "desiredState", kOptional)                                   \
  X(openapi::DeploymentStrategy, DeploymentStrategy, "deploymentStrategy", kOptional)           \
  X(ServiceDeploymentAction, Action, "action", kOptional)                                       \
  X(std::string, JobId, "jobId", kRequired)                                                     \
  X(List<ListServicesResponseServiceLink>, Links, "links", kRequired)                           \
  X(List<ListServiceResponseReplica>, Replicas, "replicas", kRequired)                          \
  X(List<X509Certificate>, Certificates, "certificates", kOptional)                             \
  X(std::string, LoggerDomain, "loggerDomain", kOptional)                                       \
  X(std::string, PrometheusDomain, "prometheusDomain", kOptional)                               \
  X(Time, CreatedAt, "createdAt", kOptional)                                                    \
  X(Time, StartedAt, "startedAt", kOptional)                                                    \
  X(Time, UpdatedAt, "updatedAt", kOptional)                                                    \
  X(StrList, Errors, "errors", kOptional)                                                       \
  X(Json, Outputs, "outputs", kOptional)                                                        \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kOptional)                       \
  X(std::string, WorkspaceUuid, "workspaceUuid", kOptional)                                     \
  X(std::string, EnvironmentUuid, "environmentUuid", kOptional)                                 \
  X(std::string, ServiceUuid, "serviceUuid", kOptional)                                         \
  X(std::string, ServiceId, "serviceId", kOptional)                                             \
  X(std::string, ServiceName, "serviceName", kOptional)                                         \
  X(std::string, CronExpression, "cronExpression", kOptional)                                   \
  X(bool, CronAllowOverlap, "cronAllowOverlap", kOptional)                                      \
  X(List<ServiceVolumeSchema>, Volumes, "volumes", kOptional)                                   \
  X(List<ServiceDatabaseBackupSchema>, DatabaseBackupConfigurations,                            \
    "databaseBackupConfigurations", kOptional)                                                  \
  X(List<ServicePortSchema>, Ports, "ports", kOptional)                                         \
  X(List<ServiceRunLoadBalancerRule>, LoadBalancerRules, "loadBalancerRules", kOptional)        \
  X(ServiceRunConstraints, Constraints, "constraints", kOptional)                               \
  X(float, CpuLimit, "cpuLimit", kOptional)                                                     \
  X(float, MemoryLimitMiB, "memoryLimitMiB", kOptional)                                         \
  X(std::string, BaseDns, "baseDns", kOptional)                                                 \
  X(float, Count, "count", kOptional)                                                           \
  X(float, CountMin, "countMin", kOptional)                                                     \
  X(float, CountMax, "countMax", kOptional)                                                     \
  X(float, CpuLimitHigh, "cpuLimitHigh", kOptional)                                             \
  X(float, CpuLimitLow, "cpuLimitLow", kOptional)                                               \
  X(float, CpuDurationMinutes, "cpuDurationMinutes", kOptional)                                 \
  X(float, CpuWindowMinutes, "cpuWindowMinutes", kOptional)                                     \
  X(float, MemoryLimitHigh, "memoryLimitHigh", kOptional)                                       \
  X(float, MemoryLimitLow, "memoryLimitLow", kOptional)                                         \
  X(float, MemoryDurationMinutes, "memoryDurationMinutes", kOptional)                           \
  X(float, MemoryWindowMinutes, "memoryWindowMinutes", kOptional)                               \
  X(bool, Reload, "reload", kOptional)                                                          \
  X(std::string, ReloadAt, "reloadAt", kOptional)                                               \
  X(bool, IsPaused, "isPaused", kOptional)                                                      \
  X(List<ServiceEnvironmentVariables>, EnvironmentVariables, "environmentVariables", kOptional) \
  X(List<ServiceEnvironmentVariableSecrets>, SensitiveEnvironmentVariables,                     \
    "sensitiveEnvironmentVariables", kOptional)                                                 \
  X(List<ServiceSideTask>, SideTasks, "sideTasks", kOptional)                                   \
  X(List<ServiceFile>, Files, "files", kOptional)                                               \
  X(openapi::ServiceConfiguration, ServiceConfiguration, "serviceConfiguration", kOptional)     \
  X(bool, UseNvidiaGpu, "useNvidiaGpu", kOptional)                                              \
  X(bool, Success, "success", kOptional)                                                        \
  X(Identity, StartedBy, "startedBy", kOptional)                                                \
  X(float, EnvironmentHash, "environmentHash", kOptional)                                       \
  X(float, EnvironmentGroupHash, "environmentGroupHash", kOptional)                             \
  X(StrList, SecretUuids, "secretUuids", kOptional)                                             \
  X(List<ServiceDeploymentCronHistory>, CronHistory, "cronHistory", kOptional)                  \
  X(Time, NextRunAt, "nextRunAt", kOptional)                                                    \
  X(ServiceDeploymentRestartPolicy, RestartPolicy, "restartPolicy", kOptional)                  \
  X(List<ServiceHealthCheck>, HealthChecks, "healthChecks", kOptional)                          \
  X(bool, IsDeleted, "isDeleted", kOptional)                                                    \
  X(bool, ForceUpdateService, "forceUpdateService", kOptional)
// Only JobId, Links and Replicas are required; everything else may be missing and needs a
// fallback. The nested records must all be defined above this line. The qualifiers on Status,
// DeploymentStrategy and ServiceConfiguration keep each alias or type visible next to the member
// of the same name. Count, the limits and the scaling windows are floats, so convert with care
// where a whole number is needed. ReloadAt is a string although the neighbouring dates are Time.
// Plain and sensitive environment variables come in separate lists, so code that builds a full
// environment has to read both.
KESTOVAN_RECORD(ListServicesResponseService);

// ListServicesResponse, the body of the instance and load-balancer services streams
#define KESTOVAN_FIELDS_ListServicesResponse(X)                         \
  X(List<ListServicesResponseService>, Services, "services", kRequired) \
  X(std::string, Jwt, "jwt", kRequired)
// The token stands once beside the list, not in each service. Code that passes a single service on
// must carry Jwt along, since reports such as UpdateServiceHealthCheckForInstanceContainerRequest
// require one.
KESTOVAN_RECORD(ListServicesResponse);

// ListAllServicesResponseServiceReplica
#define KESTOVAN_FIELDS_ListAllServicesResponseServiceReplica(X) \
  X(std::string, PrivateIp, "privateIp", kRequired)              \
  X(std::string, InstanceUuid, "instanceUuid", kRequired)
// A reduced replica with just an address and an instance id, both required. It has no status or
// health fields, so readiness cannot be judged from it; ListServiceResponseReplica is the record
// for that.
KESTOVAN_RECORD(ListAllServicesResponseServiceReplica);

// ListAllServicesResponseService, a service as the server role sees it (workload identities and
// alert rules)
#define KESTOVAN_FIELDS_ListAllServicesResponseService(X)                         \
  X(DeploymentState, DesiredState, "desiredState", kRequired)                     \
  X(List<ListAllServicesResponseServiceReplica>, Replicas, "replicas", kRequired) \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)                   \
  X(std::string, ServiceId, "serviceId", kRequired)                               \
  X(std::string, ServiceUuid, "serviceUuid", kRequired)                           \
  X(bool, IsMicroVM, "isMicroVM", kRequired)                                      \
  X(float, CpuWindowMinutes, "cpuWindowMinutes", kRequired)                       \
  X(float, CpuLimitHigh, "cpuLimitHigh", kRequired)                               \
  X(float, CpuLimitLow, "cpuLimitLow", kRequired)                                 \
  X(float, CpuDurationMinutes, "cpuDurationMinutes", kRequired)                   \
  X(float, MemoryWindowMinutes, "memoryWindowMinutes", kRequired)                 \
  X(float, MemoryLimitHigh, "memoryLimitHigh", kRequired)                         \
  X(float, MemoryLimitLow, "memoryLimitLow", kRequired)                           \
  X(float, MemoryDurationMinutes, "memoryDurationMinutes", kRequired)             \
  X(float, CountMin, "countMin", kRequired)
// Every field is required here, although the scaling fields with the same names are optional in
// ListServicesResponseService, so the two records are filled under different rules. The high and
// low limits come with a window and a duration, both in minutes: a window of 5 means 300 seconds.
// CountMin is present but Count and CountMax are not, so only the lower bound of replicas can be
// read from this record.
KESTOVAN_RECORD(ListAllServicesResponseService);

// ListAllServicesResponse, the body of the server's services stream
#define KESTOVAN_FIELDS_ListAllServicesResponse(X)                                             \
  X(List<ListAllServicesResponseService>, ServiceDeployments, "serviceDeployments", kRequired) \
  X(std::string, LoadBalancerServiceUuid, "loadBalancerServiceUuid", kRequired)                \
  X(std::string, CustomLoadBalancerServiceUuid, "customLoadBalancerServiceUuid", kRequired)
// The list is sent under serviceDeployments, not services as in ListServicesResponse, so one body
// cannot be read as the other. It has no Jwt either. The two load-balancer ids stand outside the
// list, so a reader that needs them must not search the service entries for them.
KESTOVAN_RECORD(ListAllServicesResponse);

}  // namespace kestovan::openapi
