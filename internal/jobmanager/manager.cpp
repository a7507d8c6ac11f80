/*
 * Keeps a mutex-guarded set of strings in which inserting a key claims it and erasing it gives it
 * back. A JobKey claims in its constructor and erases in Release; a non-null manager pointer marks
 * that this guard owns the claim. A removal that leaves the set empty notifies the condition
 * variable on which both wait functions sleep.
 */
#include "internal/jobmanager/manager.hpp"

#include <utility>

namespace kestovan::jobmanager {

bool Manager::TryAdd(const std::string& key) {
  std::lock_guard lock(mu_);
  return jobs_.insert(key).second;
}

void Manager::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  jobs_.erase(key);
  // Also when the key was absent: a waiter must never miss the moment the set is empty.
  if (jobs_.empty()) cond_.notify_all();
}

bool Manager::HasJob(const std::string& key) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(key);
}

bool Manager::HasJobs() const {
  std::lock_guard lock(mu_);
  return !jobs_.empty();
}

size_t Manager::Count() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Manager::WaitUntilEmpty() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [this] { return jobs_.empty(); });
}

bool Manager::WaitUntilEmptyUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The result is the predicate's value, so a set found empty exactly at the deadline still gives
  // true.
  return cond_.wait_until(lock, deadline, [this] { return jobs_.empty(); });
}

Manager& Default() {
  // Never destroyed: detached tasks may still give keys back while the process exits.
  static Manager* const manager = new Manager();
  return *manager;
}

// manager_ is declared before key_, so TryAdd reads the parameter before it is moved away;
// swapping the members would claim an empty key.
JobKey::JobKey(Manager& manager, std::string key)
    : manager_(manager.TryAdd(key) ? &manager : nullptr), key_(std::move(key)) {}

JobKey::JobKey(JobKey&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)), key_(std::move(other.key_)) {}

JobKey& JobKey::operator=(JobKey&& other) noexcept {
  if (this != &other) {
    // The key held so far goes back first; overwriting manager_ without this would leave it
    // claimed for good.
    Release();
    manager_ = std::exchange(other.manager_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

JobKey::~JobKey() { Release(); }

void JobKey::Release() {
  // The pointer is cleared as Remove is called, so a second Release does nothing.
  if (manager_ != nullptr) std::exchange(manager_, nullptr)->Remove(key_);
}

}  // namespace kestovan::jobmanager
