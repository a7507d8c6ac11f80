// internal/base/on_exit.hpp
//
// Runs a function when a scope ends, whichever way it ends (return or exception): the one
// place that gives back flags and counts a task raised, so that a failure in the middle never
// leaves them set. Not copyable or movable; the function must not throw.
#pragma once

#include <utility>

namespace kestovan {

template <class Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace kestovan
