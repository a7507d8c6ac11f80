#include "cmd/worker/roles.hpp"

#include <utility>

#include "internal/base/log.hpp"
#include "internal/base/task.hpp"

namespace kestovan::startup {
namespace {

// Stands in for a role whose worker is not part of this build yet.
RoleFactory NotInThisBuild(std::string role) {
  return [role = std::move(role)](const Settings&) -> std::unique_ptr<stoppableWorker> {
    log::Printf("Role {} is not available in this build", role);
    Exit(1);
  };
}

}  // namespace

RoleTable WorkerRoles() {
  return {
      {"lb", NotInThisBuild("lb")},
      {"server", NotInThisBuild("server")},
      {"instance", NotInThisBuild("instance")},
      {"monitoring", NotInThisBuild("monitoring")},
      {"provisioner", NotInThisBuild("provisioner")},
  };
}

}  // namespace kestovan::startup
