// internal/base/task.hpp
//
// Detached tasks and the end of the process. Spawn() starts a task on its own thread that
// nobody joins; anything the task lets escape is caught and logged, so one faulty task cannot
// take down the process. Work that Stop must wait for is counted (a job key, a pending count)
// by the caller *before* Spawn, never inside the task.
//
// Process-wide objects are created in main before any task and never destroyed; the process
// ends through Exit(), which flushes standard output and calls _exit, so no static destructor
// runs under a task that is still alive.
#pragma once

#include <functional>
#include <string>

namespace kestovan {

// Starts `fn` on a detached thread named `name` (used in the log line of an escaped failure).
// Returns false, after logging, when no thread could be started; `fn` then never runs.
bool Spawn(std::string name, std::function<void()> fn);

// Flushes standard output and standard error, then ends the process with `status`.
[[noreturn]] void Exit(int status);

}  // namespace kestovan
