// internal/base/task.hpp
//
// Detached tasks and the end of the process. Spawn() starts a task on a thread of its own that
// nobody joins (threads are reused from one task to the next, never shared by two at once);
// anything the task lets escape is caught and logged, so one faulty task cannot take down the
// process. Work that Stop must wait for is counted (a job key, a pending count)
// by the caller *before* Spawn, never inside the task.
//
// Process-wide objects are created in main before any task and never destroyed; the process
// ends through Exit(), which flushes standard output and calls _exit, so no static destructor
// runs under a task that is still alive.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kestovan {

// Starts `fn` on a detached thread named `name` (used in the log line of an escaped failure):
// a thread whose earlier task has ended, when one waits idle, or a new one. `fn`, and what it
// holds, is destroyed as soon as it returns. Returns false, after logging, when no thread could
// be started; `fn` then never runs.
bool Spawn(std::string name, std::function<void()> fn);

// The threads waiting idle for a task (a thread waits 10 s after its task ends, and at most 256
// wait at once).
size_t IdleTaskThreads();

// Flushes standard output and standard error, then ends the process with `status`.
[[noreturn]] void Exit(int status);

}  // namespace kestovan
