// tests/support/docker/proxy/envoy_proxy_test_fake.hpp
//
// A ProxyContainerEngine for the sidecar and proxy tests: records every call and answers from
// settable results; platform images come from the engine's rule.
#pragma once

#include <string>
#include <vector>

#include "internal/docker/container/images.hpp"
#include "internal/docker/proxy/envoy_proxy.hpp"

namespace kestovan::docker {

// Answers the proxy code's container calls without an engine. Most calls append one line of text
// to a shared list, which shows their order across operations, and the launch and restart checks
// also keep the full service they were given. A test sets the result fields before running the
// code under test, then reads the recorded vectors. Nothing here locks, so calls and reads must
// not overlap between threads.
class FakeProxyEngine : public ProxyContainerEngine {
 public:
  struct Run {
    openapi::ListServicesResponseService service;
    std::string containerId;
    bool managed = false;
    bool aggregateLogs = false;
    std::optional<RestartPolicy> restartPolicy;
  };

  // Results of the next calls.
  Result<bool> needsRestart = false;
  // Success by default; like the other results it is returned unchanged on each call until a test
  // assigns another.
  Result<> runResult{};
  Result<> signalResult{};
  Result<std::string> ipAddress = std::string("172.18.0.9");

  // What was asked.
  std::vector<std::string> calls;  // "NeedsContainerRestart <id> fresh=<b> outdated=<b>", ...
  std::vector<Run> runs;
  std::vector<openapi::ListServicesResponseService> checked;

  Result<bool> NeedsContainerRestart(const openapi::ListServicesResponseService& service,
                                     const std::string& containerId, bool freshStart,
                                     bool isOutdated) override {
    // For id "p1" with freshStart true and isOutdated false the text is "NeedsContainerRestart p1
    // fresh=true outdated=false"; tests comparing it depend on this exact spelling.
    calls.push_back("NeedsContainerRestart " + containerId + " fresh=" + B(freshStart) +
                    " outdated=" + B(isOutdated));
    checked.push_back(service);
    return needsRestart;
  }
  Result<> RunContainer(const openapi::ListServicesResponseService& service,
                        const std::string& containerId, bool managed, bool aggregateLogs,
                        const std::optional<RestartPolicy>& restartPolicy) override {
    calls.push_back("RunContainer " + containerId);
    // Stored before runResult is returned, so a launch set to fail is recorded as well.
    runs.push_back({service, containerId, managed, aggregateLogs, restartPolicy});
    return runResult;
  }
  Result<> StopContainer(const std::string& containerId, bool automaticRestart,
                         bool ignoreError) override {
    // The flags follow the id unnamed, automaticRestart first: "StopContainer p1 false true" means
    // ignoreError was set.
    calls.push_back("StopContainer " + containerId + " " + B(automaticRestart) + " " +
                    B(ignoreError));
    // Each stop reports a 404, even with ignoreError set, so callers meet the case of a container
    // that does not exist.
    return Fail(HttpStatusError(fmt::format("No such container: {}", containerId), 404));
  }
  Result<> deleteContainerHash(const std::string& containerId) override {
    calls.push_back("deleteContainerHash " + containerId);
    return {};
  }
  Result<> SendSignalToContainer(const std::string& containerId,
                                 const std::string& signal) override {
    calls.push_back("SendSignalToContainer " + containerId + " " + signal);
    return signalResult;
  }
  Result<std::string> GetContainerIpAddress(const std::string& containerId) override {
    calls.push_back("GetContainerIpAddress " + containerId);
    return ipAddress;
  }
  // The engine's own rule; the tests set KESTOVAN_MARKETPLACE_REGISTRY to "registry.test".
  ContainerOperations::PlatformImage GetPlatformImage(const std::string& kind) override {
    // The docker:: qualifier is needed: the bare name would find this member and call itself
    // without end. This call is not added to `calls`.
    return docker::GetPlatformImage(kind);
  }

 private:
  static std::string B(bool b) { return b ? "true" : "false"; }
};

}  // namespace kestovan::docker
