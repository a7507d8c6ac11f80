// cmd/worker/startup.hpp
//
// The worker process from its arguments to its exit status: parse the options, resolve
// them against the environment, refuse an incomplete start (usage text, status 1) and an
// orchestrator URL that is not http(s)://host[:port] (one log line, status 1), record
// the process identity, log the start line, build the role's worker from `roles`, run it
// and stop it in order on SIGINT or SIGTERM (status 0): the process's stop begins
// (process_stop.hpp), then the worker's Stop, which takes at most its time limit. Before the
// process ends, host commands still running are killed with their process groups, except
// backup and restore programs (cmd::KillCommandsAtExit). Option refusals end with status 2,
// a help request with status 0, a refused role with status 1.
// Called once, from main, before any other thread exists.
#pragma once

#include "cmd/worker/roles.hpp"

namespace kestovan::startup {

[[noreturn]] void Main(int argc, char** argv, const RoleTable& roles);

}  // namespace kestovan::startup
