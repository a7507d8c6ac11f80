// cmd/worker/roles.hpp
//
// The role dispatch table: one entry per role name (exact, case-sensitive) building that
// role's worker from the resolved settings. A name missing from the table is an unknown role.
// A constructor's faults are fatal inside it: it logs one line and ends the process with
// status 1, so a factory returns a worker or does not return.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/worker/options.hpp"
#include "cmd/worker/stoppable_worker.hpp"

namespace kestovan::startup {

using RoleFactory = std::function<std::unique_ptr<StoppableWorker>(const Settings&)>;
using RoleTable = std::map<std::string, RoleFactory, std::less<>>;

// The five roles of the worker.
RoleTable WorkerRoles();

}  // namespace kestovan::startup
