// internal/jobmanager/manager.hpp
//
// The process-wide set of job keys in progress. A key names one unit of work (a container
// name, "init-instance", "topology", an environment group uuid, a certificate job id, a backup
// key); holding it keeps a second run of the same work out. Every kind of key shares one
// namespace, so each user picks key forms that cannot collide with another kind.
//
// Calling pattern: take the key (TryAdd, or a JobKey guard), skip the work when it is already
// held, and give it back on every way out. A role's Stop waits with WaitUntilEmptyUntil.
// Thread-safe; the lock is held only for the set operation, never while work runs.
// Obtained through Default(), which is created once and never destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace kestovan::jobmanager {

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds `key` and returns true, or returns false and changes nothing when it is held.
  bool TryAdd(const std::string& key);
  // Gives `key` back (no error when absent); wakes every WaitUntilEmpty() and
  // WaitUntilEmptyUntil() caller when the set is then empty.
  void Remove(const std::string& key);
  bool HasJob(const std::string& key) const;
  // Whether any key is held.
  bool HasJobs() const;
  size_t Count() const;
  // Returns once no key is held (at once when the set is already empty).
  void WaitUntilEmpty();
  // The same, but at most until `deadline`: whether the set is empty.
  bool WaitUntilEmptyUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;  // notified when jobs_ becomes empty
  std::set<std::string> jobs_;    // guarded by mu_
};

// The process-wide manager, the same object on every call.
Manager& Default();

// Holds a key for the life of a scope (or of whatever the guard is moved into, such as a
// spawned task) and gives it back on every way out, exceptions included. When the key was
// already held the guard holds nothing and `held()` is false.
class JobKey {
 public:
  JobKey(Manager& manager, std::string key);
  explicit JobKey(std::string key) : JobKey(Default(), std::move(key)) {}
  JobKey(JobKey&& other) noexcept;
  JobKey& operator=(JobKey&& other) noexcept;
  JobKey(const JobKey&) = delete;
  JobKey& operator=(const JobKey&) = delete;
  ~JobKey();

  bool held() const { return manager_ != nullptr; }
  explicit operator bool() const { return held(); }
  const std::string& key() const { return key_; }

 private:
  void Release();

  Manager* manager_;  // nullptr when nothing is held
  std::string key_;
};

}  // namespace kestovan::jobmanager
