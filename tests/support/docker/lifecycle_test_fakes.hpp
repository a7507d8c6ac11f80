// tests/support/docker/lifecycle_test_fakes.hpp
//
// Test seams of the lifecycle tasks: an orchestrator that records every report, container
// operations that record what they were asked (and hand it on to the real docker::Client when
// a test launches containers) and a bounded wait. Tests only; every object is thread-safe,
// since the tasks under test report from their own threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/container/orchestrator_client.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::docker::testing {

using test_support::WaitUntil;

// Two recording test doubles for tasks that run on threads of their own: one takes the
// orchestrator's reports, the other the container operations. Each recorded call is copied into a
// vector under that object's mutex, and the readers filter or copy the vectors under the same
// mutex, so a test may look while tasks still run. Reports are answered with success, while a
// secret request fails until a test sets an answer. Container operations go one step further:
// after recording, they pass the call to the real implementation when one is set, and otherwise
// return a fixed result.
class RecordingOrchestrator : public OrchestratorClient {
 public:
  struct HealthReport {
    openapi::UpdateServiceHealthCheckForInstanceContainerRequest request;
    Headers headers;
  };
  struct StatusReport {
    openapi::UpdateServiceStatusForInstanceContainerRequest request;
    Headers headers;
  };
  struct CronReport {
    std::string serviceUuid;
    std::string containerId;
    openapi::UpdateCronHistoryRequest request;
    Headers headers;
  };

  Result<openapi::GetSecretResponse> GetSecret(const Context&,
                                               const openapi::GetSecretRequest& request) override {
    std::lock_guard lock(mu_);
    // Recorded before the answer is chosen, so a request that ends in the failure below still
    // shows up in secretRequests().
    secretRequests_.push_back(request);
    // The answer is copied out and not used up: once set, it serves each later request until
    // SetSecretAnswer changes it, whatever the request asks for.
    if (!secretAnswer_) return Fail(Error("no secret here"));
    return *secretAnswer_;
  }
  Result<> DoneContainerCron(std::string_view serviceUuid, std::string_view containerId,
                             const openapi::UpdateCronHistoryRequest& request,
                             const Headers& headers) override {
    std::lock_guard lock(mu_);
    // Both ids arrive as views, which own no text; they are copied into strings so that the record
    // outlives the caller's buffers.
    cron_.push_back({std::string(serviceUuid), std::string(containerId), request, headers});
    return {};
  }
  Result<> UpdateServiceHealthCheck(
      const Context&, const openapi::UpdateServiceHealthCheckForInstanceContainerRequest& request,
      const Headers& headers) override {
    std::lock_guard lock(mu_);
    health_.push_back({request, headers});
    return {};
  }
  Result<> UpdateServiceStatus(
      const Context&, const openapi::UpdateServiceStatusForInstanceContainerRequest& request,
      const Headers& headers) override {
    std::lock_guard lock(mu_);
    status_.push_back({request, headers});
    return {};
  }

  // Passing std::nullopt brings back the failing answer. The lock lets a test change it while
  // tasks are asking.
  void SetSecretAnswer(std::optional<openapi::GetSecretResponse> answer) {
    std::lock_guard lock(mu_);
    secretAnswer_ = std::move(answer);
  }
  std::vector<openapi::GetSecretRequest> secretRequests() const {
    std::lock_guard lock(mu_);
    return secretRequests_;
  }
  // The health reports of one container and check, in order.
  std::vector<HealthReport> health(const std::string& containerId, const std::string& check) const {
    std::lock_guard lock(mu_);
    std::vector<HealthReport> out;
    for (const auto& r : health_) {
      // Both must match, since one container can report several checks and their reports share one
      // vector. With reports (c1, ready), (c1, live), (c1, ready), asking for c1 and ready gives
      // the first and third.
      if (r.request.ContainerId == containerId && r.request.HealthCheckStatus.Name == check) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<StatusReport> status(const std::string& containerId) const {
    std::lock_guard lock(mu_);
    std::vector<StatusReport> out;
    for (const auto& r : status_) {
      if (r.request.ContainerId == containerId) out.push_back(r);
    }
    return out;
  }
  std::vector<CronReport> cron(const std::string& containerId) const {
    std::lock_guard lock(mu_);
    std::vector<CronReport> out;
    for (const auto& r : cron_) {
      if (r.containerId == containerId) out.push_back(r);
    }
    return out;
  }

 private:
  // Guards all the fields below; mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::optional<openapi::GetSecretResponse> secretAnswer_;
  std::vector<openapi::GetSecretRequest> secretRequests_;
  std::vector<HealthReport> health_;
  std::vector<StatusReport> status_;
  std::vector<CronReport> cron_;
};

// Records the launches, stops, clean-ups and pulls asked for. Without `real` nothing is
// launched (RunContainer fails), stops, clean-ups and pulls succeed without effect, and the
// interpolation comes from a fixed variable list; with `real` (the docker::Client on the test
// engine) every operation is recorded and then handed to it.
class RecordingContainers : public ContainerOperations {
 public:
  struct Stop {
    std::string containerId;
    bool automaticRestart;
    bool ignoreError;
  };

  // Not owned, so it must outlive this object's use. It is read without the lock: set it before
  // the tasks under test start.
  ContainerOperations* real = nullptr;

  // Adds the variable, or changes its value in place.
  void SetVariable(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    // A linear search keeps keys unique and in the order of their first insertion: setting A=1,
    // B=2, A=3 leaves A=3, B=2.
    for (auto& [k, v] : variables_) {
      if (k == key) {
        v = value;
        return;
      }
    }
    variables_.emplace_back(key, value);
  }

  Result<interpolations::Interpolation> GetServiceInterpolation(
      const openapi::ListServicesResponseService& service,
      const std::string& mainContainerId) override {
    {
      // The inner block releases the mutex before the next step. The path without `real` locks it
      // again below, and std::mutex is not recursive, so holding it here would hang or worse.
      std::lock_guard lock(mu_);
      ++interpolations_;
    }
    // Called with the mutex free, as in the other operations, so a slow engine call does not hold
    // up other tasks or a test reading the records.
    if (real) return real->GetServiceInterpolation(service, mainContainerId);
    std::lock_guard lock(mu_);
    auto interpolation = interpolations::Interpolation::New();
    for (const auto& [k, v] : variables_) interpolation.Add(k, v);
    return interpolation;
  }
  Result<> RunContainer(const openapi::ListServicesResponseService& service,
                        const std::string& containerId, bool managed, bool aggregateLogs,
                        const std::optional<RestartPolicy>& restartPolicy) override {
    {
      std::lock_guard lock(mu_);
      // Both vectors grow under one lock, so entry i of runs() and entry i of runServices() belong
      // to the same launch even when several tasks launch at once.
      runs_.push_back(containerId);
      runServices_.push_back(service);
    }
    // The launch is already recorded here, so tests can count attempts although each one fails.
    if (!real) return Fail(Error("no launch in this test"));
    return real->RunContainer(service, containerId, managed, aggregateLogs, restartPolicy);
  }
  Result<> StopContainer(const std::string& containerId, bool automaticRestart,
                         bool ignoreError) override {
    {
      std::lock_guard lock(mu_);
      stops_.push_back({containerId, automaticRestart, ignoreError});
    }
    // An empty Result<> is success; the flags are recorded as given and have no effect without
    // `real`.
    return real ? real->StopContainer(containerId, automaticRestart, ignoreError) : Result<>{};
  }
  Result<> CleanupContainer(const std::string& containerId, bool cleanVolumes) override {
    {
      std::lock_guard lock(mu_);
      // Only the id is kept; cleanVolumes reaches `real` but cannot be read back from the record.
      cleanups_.push_back(containerId);
    }
    return real ? real->CleanupContainer(containerId, cleanVolumes) : Result<>{};
  }
  // Leaves no record, unlike the launches, stops, clean-ups and pulls.
  Result<> EnsureContainerNetwork(const std::string& containerId) override {
    return real ? real->EnsureContainerNetwork(containerId) : Result<>{};
  }
  Result<> PullImage(const PullImageInfo& info, bool force) override {
    {
      std::lock_guard lock(mu_);
      // Keeps the force flag beside the image name, so a test can tell a forced pull from an
      // ordinary one; repeated pulls stay as separate entries.
      pulls_.emplace_back(info.Image, force);
    }
    return real ? real->PullImage(info, force) : Result<>{};
  }
  PlatformImage GetPlatformImage(const std::string& kind) override {
    // Without `real` the caller gets a default-constructed PlatformImage for whatever kind it
    // names.
    return real ? real->GetPlatformImage(kind) : PlatformImage{};
  }

  // The stops of one container in the order they were recorded; empty when none was asked for.
  std::vector<Stop> stops(const std::string& containerId) const {
    std::lock_guard lock(mu_);
    std::vector<Stop> out;
    for (const auto& s : stops_) {
      if (s.containerId == containerId) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<openapi::ListServicesResponseService> runServices() const {
    std::lock_guard lock(mu_);
    return runServices_;
  }
  std::vector<std::pair<std::string, bool>> pulls() const {
    std::lock_guard lock(mu_);
    return pulls_;
  }
  std::vector<std::string> cleanups() const {
    std::lock_guard lock(mu_);
    return cleanups_;
  }
  // How often the service's variables were read.
  size_t interpolations() const {
    // Counts each GetServiceInterpolation call, including those handed to `real`.
    std::lock_guard lock(mu_);
    return interpolations_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> variables_;
  std::vector<Stop> stops_;
  std::vector<std::string> runs_;
  std::vector<openapi::ListServicesResponseService> runServices_;
  std::vector<std::string> cleanups_;
  std::vector<std::pair<std::string, bool>> pulls_;
  size_t interpolations_ = 0;
};

}  // namespace kestovan::docker::testing
