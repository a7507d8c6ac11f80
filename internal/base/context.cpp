/*
 * Keeps cancellation in a tree of shared states, each with its own locks. Handles own their state,
 * while parents and cancel functions only point to it weakly. Cancelling travels down the tree: a
 * node records the reason, wakes its sleepers, runs its hooks and then passes the reason to its
 * children. Deadlines do not travel: a child takes the earlier of its parent's and its own when it
 * is made, and each query compares that with the clock.
 */
#include "internal/base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace kestovan {

// One node of the context tree. A node holds its children weakly, so a finished child does not
// outlive its owner; cancelling a node cancels every live descendant.
struct Context::State {
  std::mutex mu;
  std::condition_variable ended;
  std::optional<Error> err;  // guarded by mu; set once
  // Written before the state is shared and not changed afterwards; time_point::max() counts as no
  // deadline.
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  bool never_ends = false;  // the root: nothing to pass on, so no children are kept
  // Cancellation hooks. Run under hooks_mu, so that removing one waits for its run to end.
  std::mutex hooks_mu;
  std::map<uint64_t, std::function<void()>> hooks;  // guarded by hooks_mu
  uint64_t next_hook = 1;                           // guarded by hooks_mu
  // Set under the same lock that runs the hooks, so a hook being registered is either in the map
  // for that run or sees this flag and is called directly.
  bool hooks_ran = false;                           // guarded by hooks_mu

  // The first reason wins; later calls return before reaching the hooks, which therefore run once.
  // `mu` is released before the hooks and children, so a hook may query this context. It must not
  // add or drop a hook on it, since `hooks_mu` is held and not recursive.
  void Cancel(const Error& reason) {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      to_cancel.swap(children);
    }
    ended.notify_all();
    {
      std::lock_guard lock(hooks_mu);
      hooks_ran = true;
      for (auto& [id, hook] : hooks) hook();
      hooks.clear();
    }
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->Cancel(reason);
    }
  }

  // The reason the node has ended, counting a passed deadline, or nullopt.
  std::optional<Error> Check() {
    std::lock_guard lock(mu);
    // A recorded cancellation takes precedence over a passed deadline, which is worked out afresh
    // on each call and not stored in `err`.
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) return DeadlineExceeded();
    return std::nullopt;
  }
};

const Error& Context::Canceled() {
  // Allocated once and not freed, so the reference stays valid even while other statics are being
  // destroyed.
  static const Error* error = new Error("context canceled", ErrorKind::kCanceled);
  return *error;
}

const Error& Context::DeadlineExceeded() {
  static const Error* error = new Error("context deadline exceeded", ErrorKind::kTimeout);
  return *error;
}

Context Context::Background() {
  static const std::shared_ptr<State>* root = [] {
    auto state = std::make_shared<State>();
    state->never_ends = true;
    return new std::shared_ptr<State>(std::move(state));
  }();
  return Context(*root);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  auto parent_deadline = parent.Deadline();
  child->deadline = parent_deadline ? std::min(*parent_deadline, deadline) : deadline;
  std::optional<Error> parent_err;
  if (!parent.state_->never_ends) {
    // The check of `err` and the registration share one lock. A concurrent cancel thus either came
    // first and is seen here, or comes later and finds the child in the list.
    std::lock_guard lock(parent.state_->mu);
    parent_err = parent.state_->err;
    if (!parent_err) {
      auto& siblings = parent.state_->children;
      // Dropping finished children at each addition keeps a long-lived parent's list from growing
      // with every child it ever had.
      std::erase_if(siblings, [](const std::weak_ptr<State>& w) { return w.expired(); });
      siblings.push_back(child);
    }
  }
  if (parent_err) child->Cancel(*parent_err);
  std::weak_ptr<State> weak = child;
  CancelFunc cancel = [weak] {
    if (auto state = weak.lock()) state->Cancel(Canceled());
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  // max() adds no limit of its own, yet a parent's deadline still applies through the minimum.
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  auto now = Clock::now();
  // Compares with the room left on the clock first, because `now + timeout` would overflow for a
  // huge timeout.
  auto deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

size_t Context::LiveChildrenForTesting() const {
  std::lock_guard lock(state_->mu);
  return std::ranges::count_if(state_->children,
                               [](const std::weak_ptr<State>& w) { return !w.expired(); });
}

Context::CancelHook::~CancelHook() {
  if (auto state = state_.lock()) {
    // Cancel holds this lock while it runs the hooks, so the destructor waits for a running hook.
    // Erasing an id that is already cleared does nothing.
    std::lock_guard lock(state->hooks_mu);
    state->hooks.erase(id_);
  }
}

Context::CancelHook Context::OnCancel(std::function<void()> on_cancel) const {
  CancelHook hook;
  if (state_->never_ends) return hook;
  std::lock_guard lock(state_->hooks_mu);
  if (state_->hooks_ran) {
    on_cancel();
    return hook;
  }
  hook.state_ = state_;
  hook.id_ = state_->next_hook++;
  state_->hooks.emplace(hook.id_, std::move(on_cancel));
  return hook;
}

bool Context::Done() const { return state_->Check().has_value(); }

std::optional<Error> Context::Err() const { return state_->Check(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  if (!state_->deadline || *state_->deadline == Clock::time_point::max()) return std::nullopt;
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *deadline - Clock::now());
}

bool Context::SleepFor(Clock::duration duration) const {
  auto now = Clock::now();
  auto wake =
      duration >= Clock::time_point::max() - now ? Clock::time_point::max() : now + duration;
  std::unique_lock lock(state_->mu);
  // The end of the context is tested before the wake time, so a tie counts as ended. Each wake-up
  // tests everything again, which also covers spurious ones. Sleeping 3 h with a deadline in 90
  // min waits 60 min, then 30, and returns false.
  while (true) {
    if (state_->err) return false;
    now = Clock::now();
    if (state_->deadline && now >= *state_->deadline) return false;
    if (now >= wake) return true;
    // Wait in bounded slices: far-away time points overflow some clock conversions.
    auto limit = std::min(wake, now + std::chrono::hours(1));
    if (state_->deadline) limit = std::min(limit, *state_->deadline);
    state_->ended.wait_until(lock, limit);
  }
}

void Context::Wait() const { SleepFor(Clock::duration::max()); }

}  // namespace kestovan
