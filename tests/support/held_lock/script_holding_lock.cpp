/*
 * Runs a shell script on a background thread that keeps a resource lock through an inherited
 * descriptor, and steers it with two marker files: the script creates "started", the test creates
 * "release".
 */
#include "tests/support/held_lock/script_holding_lock.hpp"

#include <fstream>

#include "internal/metadata/resource_lock.hpp"
#include "internal/utils/cmd/run_command.hpp"
#include "internal/utils/cmd/shell.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::test_support {

std::string WaitingScriptLine(const std::filesystem::path& dir) {
  const std::string started = cmd::ShellQuote((dir / "started").string());
  const std::string release = cmd::ShellQuote((dir / "release").string());
  return "touch " + started + "; while [ ! -e " + release + " ] && [ -e " + started +
         " ]; do sleep 0.05; done";
}

Result<std::unique_ptr<ScriptHoldingLock>> ScriptHoldingLock::Start(
    const std::filesystem::path& dir, const std::string& name) {
  // A leftover "started" would end the wait below before the script runs, and a leftover "release"
  // would end the script at once.
  std::filesystem::remove(dir / "started");
  std::filesystem::remove(dir / "release");
  auto lock = metadata::ResourceLock::TryLock(name);
  if (!lock) return Fail(lock.error());
  if (!lock->has_value()) return Failf("lock {} is busy", name);
  std::unique_ptr<ScriptHoldingLock> script(new ScriptHoldingLock(dir));
  // `line` and `fd` are captured by value. `lock` lives until Start returns, so the descriptor
  // stays open until the script has shown that it runs.
  script->runner_ = std::thread([line = WaitingScriptLine(dir), fd = (*lock)->fd()] {
    (void)cmd::RunCommand(line, {.outlives_worker = true, .held_lock_fd = fd});
  });
  if (!WaitUntil([&] { return std::filesystem::exists(dir / "started"); })) {
    // Returning destroys `script`, whose Release() ends the script and joins the thread.
    return Failf("the script holding {} did not start", name);
  }
  return script;
}

void ScriptHoldingLock::Release() {
  // Makes a second call, or the destructor after Release(), do nothing.
  if (!runner_.joinable()) return;
  std::ofstream(dir_ / "release") << "";
  runner_.join();
}

}  // namespace kestovan::test_support
