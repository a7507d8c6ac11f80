// The JSON codec compiled once for every record the worker receives or sends (wire_json.hpp
// declares the functions). A type used elsewhere and missing here is a link error naming it.
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi {

// An explicit instantiation makes the compiler emit the whole body of DecodeJson for T in this
// object file, so callers that see no more than the declaration still link. The semicolon sits
// inside the macro, which is why the uses below carry none. The argument must hold no comma
// outside parentheses: std::vector of one record passes as a single argument, while a type such as
// a map of two types would be split in two and fail to compile.
#define KESTOVAN_RECEIVED(T) template Result<T> DecodeJson<T>(std::string_view body);
// Gives a type the encoding direction alone; a record that must travel both ways needs a line
// under each macro. The result is a string whatever T is, so T appears in the parameter, and the
// signature has to match the declared template exactly or the instantiation does not compile. Both
// macros are undefined at the end of the list to keep their short names out of other code.
#define KESTOVAN_SENT(T) template Result<std::string> EncodeJson<T>(const T& value);

// Stream messages.
KESTOVAN_RECEIVED(GetEnvironmentGroupServerInitResponse)
KESTOVAN_RECEIVED(GetInstanceInitResponse)
KESTOVAN_RECEIVED(GetLoadBalancerInitResponse)
KESTOVAN_RECEIVED(GetMonitoringRunResponse)
KESTOVAN_RECEIVED(GetTopologyResponse)
KESTOVAN_RECEIVED(ListAllServicesResponse)
KESTOVAN_RECEIVED(ListCertobJobsResponse)
KESTOVAN_RECEIVED(ListEnvironmentGroupServersResponse)
KESTOVAN_RECEIVED(ListServicesResponse)
KESTOVAN_RECEIVED(ListSshResponse)

// REST answers.
KESTOVAN_RECEIVED(GetSecretResponse)
KESTOVAN_RECEIVED(ListEnvironmentGroupServerInitsByWorkerResponse)
KESTOVAN_RECEIVED(ListInstanceForceBackupResponse)
KESTOVAN_RECEIVED(ListPersistentSharedVolumesResponse)
KESTOVAN_RECEIVED(StartBackupResponse)
KESTOVAN_RECEIVED(StartInstanceBackupResponse)
KESTOVAN_RECEIVED(StartRestoreResponse)
KESTOVAN_RECEIVED(UpdateJobResponse)
KESTOVAN_RECEIVED(std::vector<InstancePoolPersistentVolumeBackupRestore>)
KESTOVAN_RECEIVED(std::vector<MicrovmRestoreForce>)
KESTOVAN_RECEIVED(std::vector<ServiceRestoreForce>)

// REST request bodies.
KESTOVAN_SENT(ClaimEnvironmentGroupServerInitRequest)
KESTOVAN_SENT(CreateDatabaseForceRestoreRequest)
KESTOVAN_SENT(DoneBackupRequest)
KESTOVAN_SENT(DoneForceBackupRequest)
KESTOVAN_SENT(DoneForceRestoreRequest)
KESTOVAN_SENT(DoneInstanceBackupRequest)
KESTOVAN_SENT(DoneInstanceForceBackupRequest)
KESTOVAN_SENT(GetSecretRequest)
KESTOVAN_SENT(ListForceBackupRequest)
KESTOVAN_SENT(StartBackupRequest)
KESTOVAN_SENT(StartDatabaseRestoreRequest)
KESTOVAN_SENT(StartForceBackupRequest)
KESTOVAN_SENT(StartInstanceBackupRequest)
KESTOVAN_SENT(UpdateCronHistoryRequest)
KESTOVAN_SENT(UpdateDnsCertbotJobRequest)
KESTOVAN_SENT(UpdateInstanceStatusRequest)
KESTOVAN_SENT(UpdateMonitoringStatusRequest)
KESTOVAN_SENT(UpdateServiceHealthCheckForInstanceContainerRequest)
KESTOVAN_SENT(UpdateServiceStatusForInstanceContainerRequest)
KESTOVAN_SENT(UpdateSpireTrustBundleRequest)

#undef KESTOVAN_RECEIVED
#undef KESTOVAN_SENT

}  // namespace kestovan::openapi
