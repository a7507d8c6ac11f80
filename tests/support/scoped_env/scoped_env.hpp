// tests/support/scoped_env/scoped_env.hpp
//
// Tests only: sets (or, with nullptr, unsets) an environment variable for one scope and puts
// back what was there. Not thread-safe: use it while no other thread reads the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kestovan::test_support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;  // a copy: the caller's text may not outlive the scope
  std::optional<std::string> old_;
};

}  // namespace kestovan::test_support
