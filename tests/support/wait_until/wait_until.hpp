// tests/support/wait_until/wait_until.hpp
//
// Tests only: the one wait of the tests. A test waits for the state it asserts, polling it
// until it holds, never for a fixed time; the bound only ends a broken run, so it is generous
// (a loaded machine is slow, not wrong).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestovan::test_support {

// Polls `condition` every 10 ms until it holds (true) or `limit` passes (false).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestovan::test_support
