// internal/base/context.hpp
//
// Cancellation and deadlines for blocking work, passed explicitly to every operation that may
// wait (HTTP transfers, engine calls, sleeps between retries). A Context is a cheap handle to
// shared state: copies observe the same cancellation. A child made with WithCancel/WithTimeout
// ends when its parent ends, when its deadline passes, or when its CancelFunc is called.
// Err() tells why it ended: "context canceled" or "context deadline exceeded".
// The root (Background) never ends, so it keeps no list of children: contexts made from it
// share nothing and never wait on one another.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.hpp"

namespace kestovan {

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why the context ended, or nullopt while it is still live.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without deadline; zero once passed).
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for `duration` unless the context ends first. True when the full time passed.
  bool SleepFor(Clock::duration duration) const;
  // Blocks until the context ends.
  void Wait() const;

  // Keeps a cancellation hook registered (see OnCancel) for its lifetime.
  class CancelHook {
   public:
    CancelHook() = default;
    CancelHook(CancelHook&&) noexcept = default;
    CancelHook& operator=(CancelHook&&) noexcept = default;
    ~CancelHook();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  // Calls `on_cancel` once when this context is cancelled (by its CancelFunc or an ancestor's),
  // or right away when it already was, unless the returned hook is gone by then; once the hook
  // is destroyed, `on_cancel` is not running and never will. A passing deadline calls nothing:
  // a waiter bounds its wait by Remaining(). `on_cancel` runs on the cancelling thread and
  // must not block.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> on_cancel) const;

  static const Error& Canceled();          // "context canceled"
  static const Error& DeadlineExceeded();  // "context deadline exceeded"

  // Tests only: how many live children this context would cancel with it.
  size_t LiveChildrenForTesting() const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestovan
