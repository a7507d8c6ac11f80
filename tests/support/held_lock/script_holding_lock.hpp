// tests/support/held_lock/script_holding_lock.hpp
//
// Tests only: a host script that holds a resource's lock (metadata::ResourceLock) as one that an
// earlier worker left running does. The lock is taken, handed to the script and let go of by
// the test, so that only the script holds it; the script waits until Release() (or until its
// directory is gone, so that a failed test leaves nothing running). Needs metadata::Init().
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.hpp"

namespace kestovan::test_support {

// The command line of a script that creates `dir`/started, then waits while `dir`/release is
// missing and `dir`/started is there.
std::string WaitingScriptLine(const std::filesystem::path& dir);

class ScriptHoldingLock {
 public:
  // Takes the lock `name`, starts the script in `dir` holding it and lets go of the test's own
  // descriptor once the script runs. Fails when the lock is busy or the script does not start.
  static Result<std::unique_ptr<ScriptHoldingLock>> Start(const std::filesystem::path& dir,
                                                          const std::string& name);
  ~ScriptHoldingLock() { Release(); }
  ScriptHoldingLock(const ScriptHoldingLock&) = delete;
  ScriptHoldingLock& operator=(const ScriptHoldingLock&) = delete;

  // Makes the script end and waits for it.
  void Release();

 private:
  explicit ScriptHoldingLock(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  std::thread runner_;  // runs the script, as the earlier worker's task did
};

}  // namespace kestovan::test_support
