// The JSON codec compiled for every REST request body the worker sends (wire_json.hpp declares the
// functions; the other kinds are in the other wire_json_instances_*.cpp, so that they compile side
// by side). A type used elsewhere and missing from all of them is a link error naming it.
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi {

KESTOVAN_WIRE_JSON_SENT(ClaimEnvironmentGroupServerInitRequest)
KESTOVAN_WIRE_JSON_SENT(CreateDatabaseForceRestoreRequest)
KESTOVAN_WIRE_JSON_SENT(DoneBackupRequest)
KESTOVAN_WIRE_JSON_SENT(DoneForceBackupRequest)
KESTOVAN_WIRE_JSON_SENT(DoneForceRestoreRequest)
KESTOVAN_WIRE_JSON_SENT(DoneInstanceBackupRequest)
KESTOVAN_WIRE_JSON_SENT(DoneInstanceForceBackupRequest)
KESTOVAN_WIRE_JSON_SENT(GetSecretRequest)
KESTOVAN_WIRE_JSON_SENT(ListForceBackupRequest)
KESTOVAN_WIRE_JSON_SENT(StartBackupRequest)
KESTOVAN_WIRE_JSON_SENT(StartDatabaseRestoreRequest)
KESTOVAN_WIRE_JSON_SENT(StartForceBackupRequest)
KESTOVAN_WIRE_JSON_SENT(StartInstanceBackupRequest)
KESTOVAN_WIRE_JSON_SENT(UpdateCronHistoryRequest)
KESTOVAN_WIRE_JSON_SENT(UpdateDnsCertbotJobRequest)
KESTOVAN_WIRE_JSON_SENT(UpdateInstanceStatusRequest)
KESTOVAN_WIRE_JSON_SENT(UpdateMonitoringStatusRequest)
KESTOVAN_WIRE_JSON_SENT(UpdateServiceHealthCheckForInstanceContainerRequest)
KESTOVAN_WIRE_JSON_SENT(UpdateServiceStatusForInstanceContainerRequest)
KESTOVAN_WIRE_JSON_SENT(UpdateSpireTrustBundleRequest)

}  // namespace kestovan::openapi
