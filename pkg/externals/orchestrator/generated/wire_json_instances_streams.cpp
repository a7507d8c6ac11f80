// The JSON codec compiled for every stream message the worker receives (wire_json.hpp declares the
// functions; the other kinds are in the other wire_json_instances_*.cpp, so that they compile side
// by side). A type used elsewhere and missing from all of them is a link error naming it.
#include "pkg/externals/orchestrator/generated/records.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi {

KESTOVAN_WIRE_JSON_RECEIVED(GetEnvironmentGroupServerInitResponse)
KESTOVAN_WIRE_JSON_RECEIVED(GetInstanceInitResponse)
KESTOVAN_WIRE_JSON_RECEIVED(GetLoadBalancerInitResponse)
KESTOVAN_WIRE_JSON_RECEIVED(GetMonitoringRunResponse)
KESTOVAN_WIRE_JSON_RECEIVED(GetTopologyResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListAllServicesResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListCertobJobsResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListEnvironmentGroupServersResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListServicesResponse)
KESTOVAN_WIRE_JSON_RECEIVED(ListSshResponse)

}  // namespace kestovan::openapi
