// pkg/externals/orchestrator/generated/records_environment.hpp
//
// The bodies of the orchestrator's other event streams: the initialisation jobs of instances,
// load balancers and environment group servers, the environment group list followed by the
// provisioner and monitoring roles, the topology of an environment group, SSH sessions,
// certificate jobs and monitoring runs. Received only, except AcmeChallengeInfo, which
// certificate-job reports send back. Field types and wire rules: records_base.hpp and
// wire_json.hpp.
#pragma once

#include "pkg/externals/orchestrator/generated/records_base.hpp"
#include "pkg/externals/orchestrator/generated/records_content.hpp"
#include "pkg/externals/orchestrator/generated/records_service.hpp"

namespace kestovan::openapi {

// An entry of a certificate job's error list; never compared.
using ResourceExhausted = std::string;

// InstanceInitOutputs
#define KESTOVAN_FIELDS_InstanceInitOutputs(X)    \
  X(float, CpuCores, "cpuCores", kRequired)       \
  X(float, CpuMhz, "cpuMhz", kRequired)           \
  X(float, MemoryGiB, "memoryGiB", kRequired)     \
  X(float, StorageGiB, "storageGiB", kRequired)   \
  X(std::string, PublicIp, "publicIp", kOptional) \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional)
// The wire keys are spelled out beside the member names, so renaming a member leaves the JSON
// alone while changing the quoted key changes the protocol. Each line of the list except the last
// needs its trailing backslash; dropping one ends the macro there and leaves the remaining lines
// as stray source. The four sizes are float, so a fraction such as 7.5 GiB survives, but a value
// like 0.1 is stored rounded and should not be tested for exact equality.
KESTOVAN_RECORD(InstanceInitOutputs);

// Provider, a cloud provider account
#define KESTOVAN_FIELDS_Provider(X)                                               \
  X(StrMap, SecretCredentials, "secretCredentials", kRequired)                    \
  X(std::string, ProviderUuid, "providerUuid", kRequired)                         \
  X(std::string, ProviderAccessSecretUuid, "providerAccessSecretUuid", kRequired) \
  X(Json, ClearCredentials, "clearCredentials", kRequired)                        \
  X(std::string, RegionSlug, "regionSlug", kOptional)                             \
  X(std::string, PlatformSlug, "platformSlug", kRequired)                         \
  X(Json, CustomConfig, "customConfig", kOptional)
// Credentials come in two shapes: secretCredentials is a flat string map, while clearCredentials
// and customConfig are free-form Json whose structure depends on the sender. The map is named
// through the StrMap alias because the preprocessor splits macro arguments at commas:
// std::map<std::string, std::string> written in the list would arrive as two arguments. The record
// keeps the secret map next to ordinary settings, so writing out a whole Provider writes out the
// credentials too.
KESTOVAN_RECORD(Provider);

// SharedVolume, a shared network volume
#define KESTOVAN_FIELDS_SharedVolume(X)         \
  X(std::string, Uuid, "uuid", kRequired)       \
  X(std::string, Path, "path", kRequired)       \
  X(std::string, Options, "options", kRequired) \
  X(std::string, Ip, "ip", kRequired)
// Mount options travel as one required string, not as a list, so splitting them is left to the
// code that uses them. The record must stand before GetInstanceInitResponseInstance, which names
// it as a list element. The persistent volumes of that job use another type, taken from the
// included headers, so a change here does not reach them.
KESTOVAN_RECORD(SharedVolume);

// GetInstanceInitResponseInstance, an instance initialisation job
#define KESTOVAN_FIELDS_GetInstanceInitResponseInstance(X)                   \
  X(int32_t, InstanceVolumeSize, "instanceVolumeSize", kOptional)            \
  X(openapi::Status, Status, "status", kRequired)                            \
  X(std::string, Id, "id", kRequired)                                        \
  X(std::string, ParentJobName, "parentJobName", kOptional)                  \
  X(std::string, ParentJobId, "parentJobId", kOptional)                      \
  X(Time, CreatedAt, "createdAt", kRequired)                                 \
  X(Time, StartedAt, "startedAt", kOptional)                                 \
  X(Time, UpdatedAt, "updatedAt", kRequired)                                 \
  X(StrList, Errors, "errors", kOptional)                                    \
  X(InstanceInitOutputs, Outputs, "outputs", kOptional)                      \
  X(bool, IsSystemContainer, "isSystemContainer", kOptional)                 \
  X(bool, IsShared, "isShared", kOptional)                                   \
  X(std::string, WorkspaceUuid, "workspaceUuid", kOptional)                  \
  X(std::string, EnvironmentUuid, "environmentUuid", kOptional)              \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kOptional)    \
  X(std::string, BaseDns, "baseDns", kRequired)                              \
  X(openapi::Provider, Provider, "provider", kOptional)                      \
  X(std::string, Zone, "zone", kOptional)                                    \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kRequired)            \
  X(std::string, InstancePoolName, "instancePoolName", kRequired)            \
  X(std::string, InstanceUuid, "instanceUuid", kRequired)                    \
  X(std::string, InstanceName, "instanceName", kRequired)                    \
  X(std::string, PublicIp, "publicIp", kOptional)                            \
  X(std::string, PrivateIp, "privateIp", kOptional)                          \
  X(std::string, SshKeySecretUuid, "sshKeySecretUuid", kOptional)            \
  X(std::string, SshUser, "sshUser", kOptional)                              \
  X(std::string, Tags, "tags", kRequired)                                    \
  X(List<SharedVolume>, SharedVolumes, "sharedVolumes", kOptional)           \
  X(List<InstancePoolPersistentVolumeBackupSchema>, PersistentSharedVolumes, \
    "persistentSharedVolumes", kOptional)                                    \
  X(bool, UseNvidiaGpu, "useNvidiaGpu", kOptional)                           \
  X(float, PriceFactor, "priceFactor", kOptional)                            \
  X(Identity, StartedBy, "startedBy", kOptional)                             \
  X(std::string, AlertProblem, "alertProblem", kOptional)                    \
  X(bool, Success, "success", kOptional)                                     \
  X(bool, IsDeleted, "isDeleted", kOptional)                                 \
  X(bool, IsDraining, "isDraining", kOptional)
// Status and Provider are written as openapi::Status and openapi::Provider because each has a
// member of the same name. Inside the struct the plain name would come to mean the member, which
// C++ does not allow once it has been used as a type. The required keys inside outputs and
// provider matter when those objects are present; a job without them still satisfies this list.
// publicIp can appear both here and in outputs, whereas the WireGuard key appears in outputs
// alone. Tags is a single string, not a list.
KESTOVAN_RECORD(GetInstanceInitResponseInstance);

// GetInstanceInitResponse, the body of "instances/subscribe"
#define KESTOVAN_FIELDS_GetInstanceInitResponse(X)                    \
  X(GetInstanceInitResponseInstance, Instance, "instance", kRequired) \
  X(std::string, Jwt, "jwt", kRequired)
// The token sits beside the job, not inside it, so code that hands on just Instance loses the jwt
// and has to pass it separately. Both keys are required. The outer shape, an instance and a jwt,
// is shared with the load balancer and environment group server bodies below, so the stream a
// message came from decides which record to decode, not its top-level keys.
KESTOVAN_RECORD(GetInstanceInitResponse);

// GetLoadBalancerInitResponseLoadBalancer
#define KESTOVAN_FIELDS_GetLoadBalancerInitResponseLoadBalancer(X)                          \
  X(openapi::Status, Status, "status", kRequired)                                           \
  X(std::string, Id, "id", kRequired)                                                       \
  X(std::string, ParentJobName, "parentJobName", kOptional)                                 \
  X(std::string, ParentJobId, "parentJobId", kOptional)                                     \
  X(Time, CreatedAt, "createdAt", kRequired)                                                \
  X(Time, StartedAt, "startedAt", kOptional)                                                \
  X(Time, UpdatedAt, "updatedAt", kRequired)                                                \
  X(StrList, Errors, "errors", kOptional)                                                   \
  X(Json, Outputs, "outputs", kOptional)                                                    \
  X(bool, IsShared, "isShared", kOptional)                                                  \
  X(std::string, WorkspaceUuid, "workspaceUuid", kOptional)                                 \
  X(std::string, EnvironmentUuid, "environmentUuid", kOptional)                             \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kOptional)                   \
  X(std::string, InstanceUuid, "instanceUuid", kRequired)                                   \
  X(std::string, PublicIp, "publicIp", kOptional)                                           \
  X(std::string, PrivateIp, "privateIp", kRequired)                                         \
  X(float, WireguardPublicPort, "wireguardPublicPort", kOptional)                           \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional)                       \
  X(std::string, LoadBalancerServiceUuid, "loadBalancerServiceUuid", kRequired)             \
  X(std::string, CustomLoadBalancerServiceUuid, "customLoadBalancerServiceUuid", kRequired) \
  X(bool, IsDeleted, "isDeleted", kOptional)                                                \
  X(bool, Success, "success", kOptional)
// Unlike an instance job, this one requires privateIp, has the WireGuard key as a field of its own
// and leaves outputs as untyped Json. The port is a float: 65535 is below 2^24, so every valid
// port is held exactly, but formatting needs care. Port 51820 printed with %f gives 51820.000000,
// which is no use in an endpoint string, so convert it to an integer first. Port and key are
// optional separately, so one may be there without the other.
KESTOVAN_RECORD(GetLoadBalancerInitResponseLoadBalancer);

// GetLoadBalancerInitResponse, the body of the load-balancer initialisation stream
#define KESTOVAN_FIELDS_GetLoadBalancerInitResponse(X)                        \
  X(GetLoadBalancerInitResponseLoadBalancer, Instance, "instance", kRequired) \
  X(std::string, Jwt, "jwt", kRequired)
// The member and its key are called instance although the payload is a load balancer job. Renaming
// the key to match the type would stop it from matching what the orchestrator sends. Code written
// against the instance body does not carry over unchanged, since fields such as instanceName,
// baseDns and tags do not exist in this payload.
KESTOVAN_RECORD(GetLoadBalancerInitResponse);

// GetEnvironmentGroupServerInitResponseInstance, an environment group server initialisation job as
// the server sees it
#define KESTOVAN_FIELDS_GetEnvironmentGroupServerInitResponseInstance(X)            \
  X(DeploymentState, DesiredState, "desiredState", kRequired)                       \
  X(StrMap, Filters, "filters", kOptional)                                          \
  X(openapi::Status, Status, "status", kRequired)                                   \
  X(std::string, Id, "id", kRequired)                                               \
  X(std::string, ParentJobName, "parentJobName", kOptional)                         \
  X(std::string, ParentJobId, "parentJobId", kOptional)                             \
  X(Time, CreatedAt, "createdAt", kRequired)                                        \
  X(Time, StartedAt, "startedAt", kOptional)                                        \
  X(Time, UpdatedAt, "updatedAt", kRequired)                                        \
  X(StrList, Errors, "errors", kOptional)                                           \
  X(Json, Outputs, "outputs", kOptional)                                            \
  X(bool, IsShared, "isShared", kOptional)                                          \
  X(std::string, WorkspaceUuid, "workspaceUuid", kOptional)                         \
  X(std::string, EnvironmentUuid, "environmentUuid", kOptional)                     \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired)           \
  X(std::string, ServerInstanceAccessToken, "serverInstanceAccessToken", kRequired) \
  X(std::string, Plan, "plan", kRequired)                                           \
  X(std::string, PublicIp, "publicIp", kOptional)                                   \
  X(std::string, PrivateIp, "privateIp", kRequired)                                 \
  X(std::string, WireguardNetworkCidr, "wireguardNetworkCidr", kRequired)           \
  X(std::string, InstallScriptUrl, "installScriptUrl", kRequired)                   \
  X(std::string, InstallScriptVersion, "installScriptVersion", kRequired)           \
  X(std::string, WorkerUrl, "workerUrl", kRequired)                                 \
  X(std::string, MarketplaceRegistry, "marketplaceRegistry", kOptional)             \
  X(std::string, PromRemoteWriteUrl, "promRemoteWriteUrl", kOptional)               \
  X(float, WireguardPublicPort, "wireguardPublicPort", kOptional)                   \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional)               \
  X(std::string, SpireServerTrustBundle, "spireServerTrustBundle", kOptional)       \
  X(bool, IsDeleted, "isDeleted", kOptional)                                        \
  X(bool, Success, "success", kOptional)                                            \
  X(std::string, WorkerId, "workerId", kOptional)                                   \
  X(std::string, Cpu, "cpu", kOptional)                                             \
  X(std::string, Memory, "memory", kOptional)                                       \
  X(std::string, Disk, "disk", kOptional)
// Two states travel together: desiredState, which says what is wanted, and status, which belongs
// to the job itself; they have different types and cannot be swapped. Here id and
// environmentGroupUuid are both required, while workspaceUuid and environmentUuid may be missing,
// so the group is the identifier to rely on. Cpu, memory and disk are optional strings, unlike the
// float sizes in InstanceInitOutputs, and need parsing before any arithmetic. The access token is
// an ordinary string member, so a dump of the record shows it.
KESTOVAN_RECORD(GetEnvironmentGroupServerInitResponseInstance);

// GetEnvironmentGroupServerInitResponse, the body of "environments/subscribe"
#define KESTOVAN_FIELDS_GetEnvironmentGroupServerInitResponse(X)                    \
  X(GetEnvironmentGroupServerInitResponseInstance, Instance, "instance", kRequired) \
  X(std::string, Jwt, "jwt", kRequired)
// One message carries one server job, in contrast to ListEnvironmentGroupServersResponse, which
// carries a list of groups. The jwt is required and belongs to this single job. A field added to
// the nested record is not picked up by EnvironmentGroupServerInit, which keeps its own list.
KESTOVAN_RECORD(GetEnvironmentGroupServerInitResponse);

// EnvironmentGroupServerInit, an environment group server job as the provisioner and monitoring
// roles see it
#define KESTOVAN_FIELDS_EnvironmentGroupServerInit(X)                               \
  X(std::string, Id, "id", kOptional)                                               \
  X(DeploymentState, DesiredState, "desiredState", kRequired)                       \
  X(StrMap, Filters, "filters", kOptional)                                          \
  X(openapi::Status, Status, "status", kRequired)                                   \
  X(bool, IsShared, "isShared", kOptional)                                          \
  X(std::string, WorkspaceUuid, "workspaceUuid", kOptional)                         \
  X(std::string, EnvironmentUuid, "environmentUuid", kOptional)                     \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired)           \
  X(std::string, ServerInstanceAccessToken, "serverInstanceAccessToken", kRequired) \
  X(std::string, Plan, "plan", kRequired)                                           \
  X(std::string, PublicIp, "publicIp", kOptional)                                   \
  X(std::string, PrivateIp, "privateIp", kRequired)                                 \
  X(std::string, WireguardNetworkCidr, "wireguardNetworkCidr", kRequired)           \
  X(std::string, InstallScriptUrl, "installScriptUrl", kRequired)                   \
  X(std::string, InstallScriptVersion, "installScriptVersion", kRequired)           \
  X(std::string, WorkerUrl, "workerUrl", kRequired)                                 \
  X(std::string, MarketplaceRegistry, "marketplaceRegistry", kOptional)             \
  X(std::string, PromRemoteWriteUrl, "promRemoteWriteUrl", kOptional)               \
  X(float, WireguardPublicPort, "wireguardPublicPort", kOptional)                   \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional)               \
  X(std::string, SpireServerTrustBundle, "spireServerTrustBundle", kOptional)       \
  X(bool, IsDeleted, "isDeleted", kOptional)                                        \
  X(bool, Success, "success", kOptional)                                            \
  X(std::string, WorkerId, "workerId", kOptional)                                   \
  X(std::string, Cpu, "cpu", kOptional)                                             \
  X(std::string, Memory, "memory", kOptional)                                       \
  X(std::string, Disk, "disk", kOptional)                                           \
  X(StrList, Errors, "errors", kOptional)                                           \
  X(Json, Outputs, "outputs", kOptional)                                            \
  X(Time, CreatedAt, "createdAt", kRequired)                                        \
  X(Time, StartedAt, "startedAt", kOptional)                                        \
  X(Time, UpdatedAt, "updatedAt", kRequired)
// This list has the fields of GetEnvironmentGroupServerInitResponseInstance except parentJobName
// and parentJobId, and in a different order: 32 fields against 34. The other difference is id,
// which is optional here and required there, so code moving between the two views must cope with a
// job that has no id. The two lists are maintained by hand side by side; a key that both views
// need has to be added to each. The order of fields in the list has no bearing on how JSON object
// keys are matched by name.
KESTOVAN_RECORD(EnvironmentGroupServerInit);

// ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped, a server job to stop
#define KESTOVAN_FIELDS_ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped(X) \
  X(std::string, Id, "id", kOptional)                                                       \
  X(openapi::Status, Status, "status", kRequired)                                           \
  X(std::string, ParentJobId, "parentJobId", kRequired)                                     \
  X(std::string, WorkerId, "workerId", kOptional)                                           \
  X(bool, IsShared, "isShared", kOptional)                                                  \
  X(std::string, WorkspaceUuid, "workspaceUuid", kOptional)                                 \
  X(std::string, EnvironmentUuid, "environmentUuid", kOptional)                             \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired)                   \
  X(bool, Success, "success", kOptional)                                                    \
  X(StrList, Errors, "errors", kOptional)                                                   \
  X(Json, Outputs, "outputs", kOptional)                                                    \
  X(Time, CreatedAt, "createdAt", kRequired)                                                \
  X(Time, StartedAt, "startedAt", kOptional)                                                \
  X(Time, UpdatedAt, "updatedAt", kRequired)
// Stopping needs much less than starting: there is no desiredState, plan, network range, install
// script or access token in this list. parentJobId is required here, while the job records that
// carry it elsewhere in these streams leave it optional, and id is optional, so the parent job is
// the dependable link back to earlier work. Code that needs the address or settings of the server
// must take them from the running job in the same entry.
KESTOVAN_RECORD(ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped);

// ListEnvironmentGroupServersResponseEnvironmentGroupServer
#define KESTOVAN_FIELDS_ListEnvironmentGroupServersResponseEnvironmentGroupServer(X)         \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired)                    \
  X(EnvironmentGroupServerInit, RunningServerInstance, "runningServerInstance", kRequired)   \
  X(ListEnvironmentGroupServersResponseEnvironmentGroupServerStopped, StoppedServerInstance, \
    "stoppedServerInstance", kRequired)                                                      \
  X(std::string, Jwt, "jwt", kRequired)
// Each entry pairs the job to run with the job to stop, and both are required, so the presence of
// stoppedServerInstance does not by itself mean that something has to be stopped; the status
// inside has to be read. The group's uuid appears three times, once on the entry and once in each
// nested job, and this list does not state that the three agree. The jwt is per entry, so it must
// stay with its own group when the list is split up.
KESTOVAN_RECORD(ListEnvironmentGroupServersResponseEnvironmentGroupServer);

// ListEnvironmentGroupServersResponse, the body of "environments/list/subscribe"
#define KESTOVAN_FIELDS_ListEnvironmentGroupServersResponse(X)                                \
  X(List<ListEnvironmentGroupServersResponseEnvironmentGroupServer>, EnvironmentGroupServers, \
    "environmentGroupServers", kRequired)
// There is no jwt at this level; a handler takes the one in each entry. The list itself is
// required, but that says nothing about its length: an empty array is a valid value, and a handler
// must cope with having no groups to visit. The element type is declared above because the list
// names it.
KESTOVAN_RECORD(ListEnvironmentGroupServersResponse);

// GetTopologyResponseInstancePool
#define KESTOVAN_FIELDS_GetTopologyResponseInstancePool(X)                                    \
  X(int32_t, CountMin, "countMin", kRequired)                                                 \
  X(int32_t, CountMax, "countMax", kRequired)                                                 \
  X(int32_t, InstancePoolDesiredInstanceCount, "instancePoolDesiredInstanceCount", kRequired) \
  X(int32_t, CpuLimitHigh, "cpuLimitHigh", kRequired)                                         \
  X(int32_t, CpuWindowMinutes, "cpuWindowMinutes", kRequired)                                 \
  X(int32_t, CpuDurationMinutes, "cpuDurationMinutes", kRequired)                             \
  X(int32_t, MemoryDurationMinutes, "memoryDurationMinutes", kRequired)                       \
  X(int32_t, MemoryLimitHigh, "memoryLimitHigh", kRequired)                                   \
  X(int32_t, ReplaceInstanceDownMinutes, "replaceInstanceDownMinutes", kRequired)             \
  X(int32_t, InstanceUnusedMinutes, "instanceUnusedMinutes", kRequired)                       \
  X(openapi::Status, Status, "status", kRequired)                                             \
  X(Time, CreatedAt, "createdAt", kRequired)                                                  \
  X(Time, StartedAt, "startedAt", kOptional)                                                  \
  X(Time, UpdatedAt, "updatedAt", kRequired)                                                  \
  X(StrList, Errors, "errors", kOptional)                                                     \
  X(Json, Outputs, "outputs", kOptional)                                                      \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)                                   \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)                               \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired)                     \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kRequired)                             \
  X(bool, ReplaceInstanceDown, "replaceInstanceDown", kRequired)                              \
  X(bool, IsDeleted, "isDeleted", kOptional)                                                  \
  X(bool, Success, "success", kOptional)                                                      \
  X(Identity, StartedBy, "startedBy", kOptional)
// Pools have no id or parent job; instancePoolUuid is what identifies one, and
// GetTopologyResponseInstance refers to it by the same key. The scaling figures are whole numbers,
// with the time spans in minutes, so 5 minutes becomes 300 seconds before use with a timer
// counting seconds. The list gives types and presence, not relations: with countMin 2, countMax 5
// and a desired count of 3 the values fit together, but nothing in it demands that. workspaceUuid
// and environmentUuid are required here, unlike in the instance job.
KESTOVAN_RECORD(GetTopologyResponseInstancePool);

// GetTopologyResponseInstance
#define KESTOVAN_FIELDS_GetTopologyResponseInstance(X)                \
  X(std::string, InstanceUuid, "instanceUuid", kRequired)             \
  X(std::string, InstancePoolUuid, "instancePoolUuid", kRequired)     \
  X(std::string, InstanceName, "instanceName", kRequired)             \
  X(std::string, ProviderUuid, "providerUuid", kOptional)             \
  X(std::string, PublicIp, "publicIp", kOptional)                     \
  X(std::string, PrivateIp, "privateIp", kOptional)                   \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional) \
  X(bool, IsSystemContainer, "isSystemContainer", kOptional)
// instancePoolUuid joins an instance to its entry in instancePools; both lists arrive in the same
// message, so the join needs no other source. Addresses and WireGuard key are all optional, which
// means an instance can be listed before it can be reached. A consumer building peers from this
// list has to skip or postpone such entries instead of using a blank address or key. The provider
// is given by uuid alone, without the credentials of the Provider record.
KESTOVAN_RECORD(GetTopologyResponseInstance);

// GetTopologyResponseLoadBalancerInstance
#define KESTOVAN_FIELDS_GetTopologyResponseLoadBalancerInstance(X) \
  X(std::string, InstanceUuid, "instanceUuid", kRequired)          \
  X(std::string, PublicIp, "publicIp", kOptional)                  \
  X(std::string, PrivateIp, "privateIp", kOptional)                \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional)
// Load balancers are kept in a list of their own and have neither a pool nor a name, so a lookup
// by instancePoolUuid does not find them. instanceUuid is the sole required field. privateIp is
// optional here although the load balancer's own job requires it, so code shared by the two must
// not assume that it is filled in. The WireGuard port is not part of this record either.
KESTOVAN_RECORD(GetTopologyResponseLoadBalancerInstance);

// GetTopologyResponseServer
#define KESTOVAN_FIELDS_GetTopologyResponseServer(X)                      \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired) \
  X(std::string, PublicIp, "publicIp", kOptional)                         \
  X(std::string, PrivateIp, "privateIp", kOptional)                       \
  X(std::string, WireguardPublicKey, "wireguardPublicKey", kOptional)     \
  X(std::string, PromRemoteWriteUrl, "promRemoteWriteUrl", kOptional)
// A server is identified by its environment group, not by an instance uuid, so code that walks
// instances, load balancers and servers together needs a separate key for this kind. The metrics
// URL is optional and found on servers alone among the topology records; a consumer that forwards
// metrics has to handle its absence.
KESTOVAN_RECORD(GetTopologyResponseServer);

// GetTopologyResponseDns, a DNS record
#define KESTOVAN_FIELDS_GetTopologyResponseDns(X) \
  X(std::string, Key, "key", kRequired)           \
  X(std::string, Value, "value", kRequired)
// One record type serves two lists in GetTopologyResponse, environmentDomains and acmeChallenges,
// so an entry does not say which of them it came from; keep that knowledge when merging them. It
// holds neither a record type nor a time to live. AcmeChallengeInfo carries a similar pair under
// fqdn and value, so the two are not interchangeable on the wire even though both hold two
// strings.
KESTOVAN_RECORD(GetTopologyResponseDns);

// GetTopologyResponse, the body of "environments/topology/subscribe"
#define KESTOVAN_FIELDS_GetTopologyResponse(X)                                                     \
  X(List<GetTopologyResponseInstancePool>, InstancePools, "instancePools", kRequired)              \
  X(List<GetTopologyResponseInstance>, Instances, "instances", kRequired)                          \
  X(List<GetTopologyResponseLoadBalancerInstance>, LoadBalancerInstances, "loadBalancerInstances", \
    kRequired)                                                                                     \
  X(std::string, LoadBalancerServiceUuid, "loadBalancerServiceUuid", kRequired)                    \
  X(std::string, CustomLoadBalancerServiceUuid, "customLoadBalancerServiceUuid", kRequired)        \
  X(StrList, RunningLbIps, "runningLbIps", kRequired)                                              \
  X(StrList, RunningLbUuids, "runningLbUuids", kRequired)                                          \
  X(List<GetTopologyResponseServer>, ServerInstances, "serverInstances", kRequired)                \
  X(std::string, BaseDns, "baseDns", kRequired)                                                    \
  X(std::string, LbDns, "lbDns", kRequired)                                                        \
  X(List<GetTopologyResponseDns>, EnvironmentDomains, "environmentDomains", kRequired)             \
  X(List<GetTopologyResponseDns>, AcmeChallenges, "acmeChallenges", kRequired)
// The message carries the lists as a whole, not as additions and removals, and none of its fields
// is optional, although a list may be empty. runningLbIps and runningLbUuids are separate string
// lists: nothing here links the entry at index 2 of one with index 2 of the other, so check the
// lengths before pairing them. The two service uuids use the same keys as the load balancer job,
// which lets the records be matched. Unlike the job streams, this body has no jwt.
KESTOVAN_RECORD(GetTopologyResponse);

// ListSshResponseSsh, one SSH session
#define KESTOVAN_FIELDS_ListSshResponseSsh(X)                             \
  X(std::string, Id, "id", kOptional)                                     \
  X(int32_t, DurationMinutes, "durationMinutes", kRequired)               \
  X(openapi::Status, Status, "status", kRequired)                         \
  X(std::string, InstancePrivateIp, "instancePrivateIp", kRequired)       \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)               \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)           \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kRequired) \
  X(std::string, ContainerId, "containerId", kOptional)                   \
  X(std::string, ServiceSshUuid, "serviceSshUuid", kRequired)             \
  X(std::string, ServiceUuid, "serviceUuid", kRequired)                   \
  X(std::string, ServiceId, "serviceId", kRequired)                       \
  X(std::string, ServiceType, "serviceType", kOptional)                   \
  X(std::string, User, "user", kRequired)                                 \
  X(std::string, PublicIp, "publicIp", kRequired)                         \
  X(std::string, Command, "command", kRequired)                           \
  X(std::string, PublicKey, "publicKey", kRequired)                       \
  X(bool, Success, "success", kOptional)                                  \
  X(Time, OpenedAt, "openedAt", kOptional)                                \
  X(Time, ClosedAt, "closedAt", kOptional)                                \
  X(Identity, StartedBy, "startedBy", kOptional)                          \
  X(StrList, Errors, "errors", kOptional)                                 \
  X(Json, Outputs, "outputs", kOptional)                                  \
  X(Time, CreatedAt, "createdAt", kRequired)                              \
  X(Time, StartedAt, "startedAt", kOptional)                              \
  X(Time, UpdatedAt, "updatedAt", kRequired)
// Session times and job times are separate: openedAt and closedAt stand beside createdAt,
// startedAt and updatedAt, and the first two may be missing for a session not yet opened or
// closed. id is optional, but serviceSshUuid is required. Widen durationMinutes before turning it
// into milliseconds: 90 minutes gives 5,400,000, which fits, while anything above 35,791 minutes
// overflows a 32-bit integer. containerId may also be missing, so the container cannot be assumed
// from the session alone.
KESTOVAN_RECORD(ListSshResponseSsh);

// ListSshResponse, the body of the SSH streams
#define KESTOVAN_FIELDS_ListSshResponse(X)           \
  X(List<ListSshResponseSsh>, Ssh, "ssh", kRequired) \
  X(std::string, Jwt, "jwt", kRequired)
// Here the jwt covers the whole list, in contrast to the environment group list, where each entry
// has its own. Code that handles sessions one by one has to pass the shared token along with each.
// The key is the singular ssh although its value is an array, and an empty array is possible.
KESTOVAN_RECORD(ListSshResponse);

// AcmeChallengeInfo, a DNS-01 challenge record (also sent back in certificate-job reports)
#define KESTOVAN_FIELDS_AcmeChallengeInfo(X) \
  X(std::string, Fqdn, "fqdn", kRequired)    \
  X(std::string, Value, "value", kRequired)
// Because this record travels in both directions, a change to either key affects what is sent as
// well as what is read. In the DNS-01 method the value is published as a TXT record; for
// example.com the name is _acme-challenge.example.com. Both strings are required, so a challenge
// is complete or absent as a whole, which is why the certificate job makes the entire object
// optional.
KESTOVAN_RECORD(AcmeChallengeInfo);

// ListCertbotJobsResponseJob, one certificate job
#define KESTOVAN_FIELDS_ListCertbotJobsResponseJob(X)                        \
  X(openapi::Status, Status, "status", kRequired)                            \
  X(List<ResourceExhausted>, Errors, "errors", kOptional)                    \
  X(std::string, Id, "id", kRequired)                                        \
  X(std::string, ParentJobName, "parentJobName", kOptional)                  \
  X(std::string, ParentJobId, "parentJobId", kOptional)                      \
  X(Time, CreatedAt, "createdAt", kRequired)                                 \
  X(Time, StartedAt, "startedAt", kOptional)                                 \
  X(Time, UpdatedAt, "updatedAt", kRequired)                                 \
  X(Json, Outputs, "outputs", kOptional)                                     \
  X(std::string, JobName, "jobName", kOptional)                              \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kOptional)    \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)                  \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)              \
  X(std::string, Domain, "domain", kRequired)                                \
  X(bool, AllowSubdomain, "allowSubdomain", kOptional)                       \
  X(std::string, BaseDns, "baseDns", kOptional)                              \
  X(std::string, LbDns, "lbDns", kOptional)                                  \
  X(AcmeChallengeInfo, AcmeChallenge, "acmeChallenge", kOptional)            \
  X(openapi::X509Certificate, X509Certificate, "x509Certificate", kOptional) \
  X(float, RetryCountFail, "retryCountFail", kOptional)                      \
  X(bool, Success, "success", kOptional)                                     \
  X(bool, IsDeleted, "isDeleted", kOptional)                                 \
  X(Identity, StartedBy, "startedBy", kRequired)
// acmeChallenge and x509Certificate are optional separately, so a job can arrive with neither, one
// or both, and the handler has to test each before use. The certificate type is qualified for the
// same reason as Status: its member has the same name. ResourceExhausted is an alias of
// std::string, so errors is a list of plain strings despite the element's name. startedBy is
// required, unlike in the instance job, while environmentGroupUuid may be missing. retryCountFail
// is a float, so convert it before using it as a loop bound or index.
KESTOVAN_RECORD(ListCertbotJobsResponseJob);

// ListCertobJobsResponse, the body of "environments/certbot/subscribe"
#define KESTOVAN_FIELDS_ListCertobJobsResponse(X)              \
  X(List<ListCertbotJobsResponseJob>, Jobs, "jobs", kRequired) \
  X(std::string, Jwt, "jwt", kRequired)
// Several jobs share one jwt, so a report about a single job has to take the token from this
// level. Jobs in one message can belong to different environments, since workspaceUuid and
// environmentUuid are stored per job and not here. Grouping or filtering must therefore read each
// job instead of assuming that the first one speaks for the rest.
KESTOVAN_RECORD(ListCertobJobsResponse);

// EnvironmentMonitoringRunS3Endpoint, the object storage of the monitoring stack
#define KESTOVAN_FIELDS_EnvironmentMonitoringRunS3Endpoint(X)                     \
  X(std::string, EndpointUrl, "endpointUrl", kRequired)                           \
  X(std::string, Region, "region", kRequired)                                     \
  X(std::string, BucketName, "bucketName", kRequired)                             \
  X(std::string, PathPrefix, "pathPrefix", kRequired)                             \
  X(std::string, AccessKeyId, "accessKeyId", kRequired)                           \
  X(std::string, EncryptedSecretAccessKey, "encryptedSecretAccessKey", kRequired) \
  X(std::string, SecretAccessKeyUuid, "secretAccessKeyUuid", kRequired)           \
  X(std::string, SecretAccessKey, "secretAccessKey", kOptional)
// The secret key has three fields: the encrypted text and the uuid are required, while
// secretAccessKey is optional. A consumer cannot count on the readable form being in the message
// and needs a path for when it is missing. When it is there, it is an ordinary string next to the
// bucket settings, so keep this record out of logs. pathPrefix is required, but a required string
// can still be empty, so joining it to an object name must handle that case.
KESTOVAN_RECORD(EnvironmentMonitoringRunS3Endpoint);

// EnvironmentMonitoringRunOutputs
#define KESTOVAN_FIELDS_EnvironmentMonitoringRunOutputs(X) \
  X(EnvironmentMonitoringRunS3Endpoint, S3Endpoint, "s3Endpoint", kOptional)
// The single field is optional, so an outputs object may be present and yet hold no storage
// endpoint. Finding outputs on a run is therefore not enough: s3Endpoint has to be tested as well
// before its bucket or keys are read.
KESTOVAN_RECORD(EnvironmentMonitoringRunOutputs);

// GetMonitoringRunResponseJob, one monitoring run
#define KESTOVAN_FIELDS_GetMonitoringRunResponseJob(X)                          \
  X(int32_t, MonitoringRetentionDays, "monitoringRetentionDays", kRequired)     \
  X(openapi::Status, Status, "status", kRequired)                               \
  X(std::string, Id, "id", kRequired)                                           \
  X(std::string, ParentJobName, "parentJobName", kOptional)                     \
  X(std::string, ParentJobId, "parentJobId", kOptional)                         \
  X(Time, CreatedAt, "createdAt", kRequired)                                    \
  X(Time, StartedAt, "startedAt", kOptional)                                    \
  X(Time, UpdatedAt, "updatedAt", kRequired)                                    \
  X(StrList, Errors, "errors", kOptional)                                       \
  X(EnvironmentMonitoringRunOutputs, Outputs, "outputs", kOptional)             \
  X(std::string, EnvironmentGroupUuid, "environmentGroupUuid", kOptional)       \
  X(std::string, WorkspaceUuid, "workspaceUuid", kRequired)                     \
  X(std::string, EnvironmentUuid, "environmentUuid", kRequired)                 \
  X(std::string, BaseDns, "baseDns", kRequired)                                 \
  X(std::string, EnvironmentDomain, "environmentDomain", kRequired)             \
  X(std::string, MonitoringDomain, "monitoringDomain", kRequired)               \
  X(std::string, LoggerDomain, "loggerDomain", kRequired)                       \
  X(std::string, PrometheusDomain, "prometheusDomain", kRequired)               \
  X(std::string, Plan, "plan", kRequired)                                       \
  X(float, LbCount, "lbCount", kRequired)                                       \
  X(List<Provider>, Providers, "providers", kRequired)                          \
  X(std::string, MonitoringRetentionSize, "monitoringRetentionSize", kRequired) \
  X(std::string, MonitoringToken, "monitoringToken", kRequired)                 \
  X(bool, Success, "success", kOptional)                                        \
  X(Identity, StartedBy, "startedBy", kRequired)                                \
  X(float, RetryCountFail, "retryCountFail", kOptional)
// Outputs is typed here, not raw Json as in the certificate job, so other keys under it need a
// field in EnvironmentMonitoringRunOutputs before code can read them from that record. Retention
// has two limits of different kinds: days as an integer and size as a string that must be parsed.
// Widen the days before converting: 30 days is 2,592,000,000 milliseconds, more than a 32-bit
// signed integer holds. lbCount is a float although it counts things. Each entry in providers
// brings its own credentials, and monitoringToken is a secret beside them.
KESTOVAN_RECORD(GetMonitoringRunResponseJob);

// GetMonitoringRunResponse, the body of "environments/monitoring/subscribe"
#define KESTOVAN_FIELDS_GetMonitoringRunResponse(X)     \
  X(GetMonitoringRunResponseJob, Job, "job", kRequired) \
  X(std::string, Jwt, "jwt", kRequired)
// Monitoring delivers one run per message under job, whereas the certificate stream delivers an
// array under jobs; the two keys differ by a single letter, so they are easily mixed up in shared
// handling code. The jwt is again outside the run and has to be kept with it when the run is
// queued or passed to another component.
KESTOVAN_RECORD(GetMonitoringRunResponse);

}  // namespace kestovan::openapi
