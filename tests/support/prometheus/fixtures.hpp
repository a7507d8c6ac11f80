// tests/support/prometheus/fixtures.hpp
//
// Tests only: the topology and services records of the Prometheus tests, with plausible
// thresholds (80 % high, 10 % low, 5-minute windows, 10-minute durations) that a test changes
// where it matters, and the reading of a rendered file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "pkg/externals/orchestrator/generated/records.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::prometheus::testing {

// The low limits and the memory window stay at the record's defaults. `desired` is not checked
// against `countMin` and `countMax`, so a test can also build a pool outside its range.
inline openapi::GetTopologyResponseInstancePool Pool(const std::string& uuid, int32_t desired,
                                                     int32_t countMin, int32_t countMax) {
  openapi::GetTopologyResponseInstancePool pool;
  pool.InstancePoolUuid = uuid;
  pool.InstancePoolDesiredInstanceCount = desired;
  pool.CountMin = countMin;
  pool.CountMax = countMax;
  pool.CpuLimitHigh = 80;
  pool.CpuWindowMinutes = 5;
  pool.CpuDurationMinutes = 10;
  // Differs from the CPU limit of 80, so output that mixes up the two limits can be told apart.
  pool.MemoryLimitHigh = 85;
  pool.MemoryDurationMinutes = 10;
  pool.ReplaceInstanceDown = true;
  // The 7 here and the 30 below match no other fixed value of this pool, which lets a rendered
  // number be traced back to its field.
  pool.ReplaceInstanceDownMinutes = 7;
  pool.InstanceUnusedMinutes = 30;
  return pool;
}

// `pool` is the uuid of the instance's pool. Nothing here checks that a topology holds such a
// pool, so the caller keeps the two in step.
inline openapi::GetTopologyResponseInstance Instance(const std::string& uuid,
                                                     const std::string& pool, const std::string& ip,
                                                     const std::string& name, bool system = false) {
  openapi::GetTopologyResponseInstance instance;
  instance.InstanceUuid = uuid;
  instance.InstancePoolUuid = pool;
  instance.PrivateIp = ip;
  instance.InstanceName = name;
  instance.IsSystemContainer = system;
  return instance;
}

// Sets just the uuid and the address; whatever else the record holds keeps its default.
inline openapi::GetTopologyResponseLoadBalancerInstance LoadBalancer(const std::string& uuid,
                                                                     const std::string& ip) {
  openapi::GetTopologyResponseLoadBalancerInstance lb;
  lb.InstanceUuid = uuid;
  lb.PrivateIp = ip;
  return lb;
}

// `remoteWrite` is stored as given, with no check that it is a URL.
inline openapi::GetTopologyResponseServer Server(const std::string& ip,
                                                 const std::string& remoteWrite) {
  openapi::GetTopologyResponseServer server;
  server.PrivateIp = ip;
  server.PromRemoteWriteUrl = remoteWrite;
  return server;
}

// CPU and memory get the same window, limits and duration, unlike in Pool, so a test that must
// tell them apart has to change one of them. CountMin is 1, while no upper count is set.
inline openapi::ListAllServicesResponseService Service(const std::string& uuid,
                                                       bool microVm = false) {
  openapi::ListAllServicesResponseService service;
  service.ServiceUuid = uuid;
  service.IsMicroVM = microVm;
  service.CpuWindowMinutes = 5;
  service.CpuLimitHigh = 80;
  service.CpuLimitLow = 10;
  service.CpuDurationMinutes = 10;
  service.MemoryWindowMinutes = 5;
  service.MemoryLimitHigh = 80;
  service.MemoryLimitLow = 10;
  service.MemoryDurationMinutes = 10;
  service.CountMin = 1;
  return service;
}

// One pool (2 wanted, 1 to 3) holding one instance at `privateIp`.
inline constexpr const char* kOnePool = "a1a1a1a1-0000-4000-8000-00000000000a";
// With 2 instances wanted and one present, the pool is one short of its desired count yet still
// meets its minimum of 1.
inline openapi::GetTopologyResponse OneInstanceTopology(const std::string& privateIp,
                                                        const std::string& name) {
  openapi::GetTopologyResponse topology;
  topology.InstancePools = {Pool(kOnePool, 2, 1, 3)};
  // Uses the same uuid as the pool above, which is what ties the two together; the instance is not
  // a system container.
  topology.Instances = {
      Instance("11111111-0000-4000-8000-000000000001", kOnePool, privateIp, name)};
  return topology;
}

// A services message with a service of each uuid.
inline openapi::ListAllServicesResponse ServicesOf(std::initializer_list<const char*> uuids) {
  openapi::ListAllServicesResponse services;
  // Keeps the order of `uuids` and any duplicates, and an empty list adds nothing. Every service
  // has the thresholds of Service and is no micro VM.
  for (const char* uuid : uuids) services.ServiceDeployments.push_back(Service(uuid));
  return services;
}

// The whole file; "" when it cannot be read.
using test_support::ReadFile;

}  // namespace kestovan::prometheus::testing
