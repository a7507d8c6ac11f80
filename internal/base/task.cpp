#include "internal/base/task.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "internal/base/log.hpp"

namespace kestovan {

bool Spawn(std::string name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Printf("Task {} failed: {}", name, e.what());
      } catch (...) {
        log::Printf("Task {} failed with an unknown exception", name);
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::Printf("Cannot start task {}: {}", name, e.what());
    return false;
  }
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace kestovan
