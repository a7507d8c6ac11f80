/*
 * Builds the table that maps each role name to a factory for its worker. A factory picks from
 * Settings just the values its worker takes and wraps the result in an adapter, so start-up can
 * drive all five through Run and Stop alone. Building the table constructs no worker; that happens
 * when start-up calls the chosen factory.
 */
#include "cmd/worker/roles.hpp"

#include <utility>

#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/workers/instanceworker/instance_worker.hpp"
#include "internal/workers/lbworker/lb_worker.hpp"
#include "internal/workers/monitoringworker/monitoring_worker.hpp"
#include "internal/workers/provisionerworker/provisioner_worker.hpp"
#include "internal/workers/roleworker/role_worker.hpp"
#include "internal/workers/serverworker/server_worker.hpp"

namespace kestovan::startup {
namespace {

// Start-up's view of a role worker built on the shared role-worker shape.
class RoleWorkerAdapter final : public StoppableWorker {
 public:
  explicit RoleWorkerAdapter(std::unique_ptr<roleworker::RoleWorker> worker)
      : worker_(std::move(worker)) {}
  void Run() override { worker_->Run(); }
  // Start-up calls this from the main task while Run may still be going on its own, so the wrapped
  // worker has to cope with both at once.
  void Stop() override { worker_->Stop(); }

 private:
  std::unique_ptr<roleworker::RoleWorker> worker_;
};

}  // namespace

RoleTable WorkerRoles() {
  return {
      {"lb",
       [](const Settings& s) -> std::unique_ptr<StoppableWorker> {
         return std::make_unique<RoleWorkerAdapter>(
             lbworker::NewWorker(s.environment_group_uuid, s.instance_uuid, s.api_url, s.is_mutu));
       }},
      {"server",
       [](const Settings& s) -> std::unique_ptr<StoppableWorker> {
         return std::make_unique<RoleWorkerAdapter>(
             serverworker::NewWorker(s.environment_group_uuid, s.api_url, s.is_mutu));
       }},
      {"instance",
       [](const Settings& s) -> std::unique_ptr<StoppableWorker> {
         return std::make_unique<RoleWorkerAdapter>(
             instanceworker::NewWorker(s.environment_group_uuid, s.instance_uuid, s.is_mutu));
       }},
      {"monitoring",
       [](const Settings&) -> std::unique_ptr<StoppableWorker> {
         // The one factory that reads nothing from Settings.
         return std::make_unique<RoleWorkerAdapter>(monitoringworker::NewWorker(nullptr));
       }},
      {"provisioner",
       [](const Settings& s) -> std::unique_ptr<StoppableWorker> {
         // Start-up has already refused an empty worker ID or total by this point; the totals are
         // handed on as text, unparsed.
         return std::make_unique<RoleWorkerAdapter>(provisionerworker::NewWorker(
             nullptr, s.filters, s.worker_id, s.total_cpu, s.total_memory, s.total_disk));
       }},
  };
}

}  // namespace kestovan::startup
