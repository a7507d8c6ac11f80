// tests/support/call_log/call_log.hpp
//
// Tests only: the calls that recording clients saw, one text per call ("operation argument"),
// in the order they came. Recording clients of several tasks may add at once. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestovan::test_support {

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(call));
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace kestovan::test_support
