// The JSON codec compiled for every REST answer the worker receives (wire_json.hpp declares the
// functions; the other kinds are in the other wire_json_instances_*.cpp, so that they compile side
// by side). A type used elsewhere and missing from all of them is a link error naming it.
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi {

KESTOVAN_WIRE_JSON_RECEIVED(GetSecretResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListEnvironmentGroupServerInitsByWorkerResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListInstanceForceBackupResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListPersistentSharedVolumesResponse)
KESTOVAN_WIRE_JSON_RECEIVED(StartBackupResponse)
KESTOVAN_WIRE_JSON_RECEIVED(StartInstanceBackupResponse)
KESTOVAN_WIRE_JSON_RECEIVED(StartRestoreResponse)
KESTOVAN_WIRE_JSON_RECEIVED(UpdateJobResponse)
KESTOVAN_WIRE_JSON_RECEIVED(std::vector<InstancePoolPersistentVolumeBackupRestore>)
KESTOVAN_WIRE_JSON_RECEIVED(std::vector<MicrovmRestoreForce>)
KESTOVAN_WIRE_JSON_RECEIVED(std::vector<ServiceRestoreForce>)

}  // namespace kestovan::openapi
