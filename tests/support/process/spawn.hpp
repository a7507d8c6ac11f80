// tests/support/process/spawn.hpp
//
// Tests and benchmarks only: starting a program as a child process with exactly the given
// arguments and environment (nothing inherited), default signal dispositions and an empty
// signal mask, whatever the parent has blocked or ignored. Both throw std::runtime_error when
// the program cannot be started; the caller reaps the child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kestovan::startup {

// Starts `path` with argv[0] = `path`, then `args`; `env` holds "NAME=value" entries;
// `actions` sets up the child's descriptors.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const posix_spawn_file_actions_t& actions);

// Spawn with standard input on /dev/null and both outputs appended to the file `log`.
pid_t SpawnLogged(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& log);

}  // namespace kestovan::startup
