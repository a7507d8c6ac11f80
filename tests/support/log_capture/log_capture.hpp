// tests/support/log_capture/log_capture.hpp
//
// Tests only: collects the process log's lines (without the time prefix) while it lives, and
// lets a test wait until a line containing a given text was logged. One capture at a time per
// process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.hpp"

namespace kestovan::test_support {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t CountContaining(std::string_view text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view text) const { return CountContaining(text) > 0; }
  // Waits until `n` lines contain `text`; false after `timeout` (a generous bound, only there
  // so a broken test fails instead of hanging).
  bool WaitFor(std::string_view text, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      for (const auto& line : lines_) count += line.find(text) != std::string::npos;
      return count >= n;
    });
  }
  std::string Joined() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace kestovan::test_support
