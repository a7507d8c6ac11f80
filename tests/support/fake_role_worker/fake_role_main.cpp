// Tests only: the worker's start-up with a fake worker in place of the "monitoring" role, so
// the run, signal and stop sequence can be driven from a test as a child process.
// FAKE_WORKER_MODE chooses the fake's behaviour:
//   (unset)             Run blocks until Stop;
//   "returns"           Run returns at once;
//   "signal-in-stop"    Stop first sends the process a SIGTERM and a SIGINT of its own.
// The fake logs "Fake worker running" once SIGTERM is routed, so a test knows when to signal.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/worker/roles.hpp"
#include "cmd/worker/startup.hpp"
#include "internal/base/log.hpp"

namespace kestovan::startup {
namespace {

bool SigtermRouted() {
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  return current.sa_handler != SIG_DFL;
}

class FakeWorker : public StoppableWorker {
 public:
  explicit FakeWorker(std::string mode) : mode_(std::move(mode)) {}

  void Run() override {
    if (mode_ == "returns") {
      log::Print("Fake worker Run returned");
      return;
    }
    while (!SigtermRouted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log::Print("Fake worker running");
    std::unique_lock lock(mu_);
    stopped_cv_.wait(lock, [this] { return stopped_; });
    log::Print("Fake worker Run returned");
  }

  void Stop() override {
    log::Print("Fake worker Stop called");
    if (mode_ == "signal-in-stop") {
      // raise() delivers to this thread before it returns, so the handler has run by then.
      ::raise(SIGTERM);
      ::raise(SIGINT);
      log::Print("Fake worker Stop signalled itself");
    }
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopped_cv_.notify_all();
  }

 private:
  std::string mode_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace
}  // namespace kestovan::startup

int main(int argc, char** argv) {
  using namespace kestovan::startup;
  RoleTable roles = WorkerRoles();
  roles["monitoring"] = [](const Settings&) -> std::unique_ptr<StoppableWorker> {
    const char* mode = std::getenv("FAKE_WORKER_MODE");
    return std::make_unique<FakeWorker>(mode == nullptr ? "" : mode);
  };
  Main(argc, argv, roles);
}
