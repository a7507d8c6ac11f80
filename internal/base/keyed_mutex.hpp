// internal/base/keyed_mutex.hpp
//
// KeyedMutex: one mutual exclusion per key (a name), for work that must not run twice at once
// on the same thing but may run in parallel on different things. A key's lock exists while
// someone holds or waits for it, so the table never grows with the names it has seen.
// Thread-safe; KeyedMutex::Lock is an RAII guard that gives the key back on every way out.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace kestovan {

class KeyedMutex {
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by the table's mu_
  };

 public:
  class Lock {
   public:
    // Blocks until no other Lock of `key` is held.
    Lock(KeyedMutex& table, const std::string& key);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    KeyedMutex& table_;
    std::map<std::string, Entry>::iterator entry_;
  };

  // How many keys are held or waited for now.
  size_t Size() const {
    std::lock_guard guard(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_; entries never move
};

inline KeyedMutex::Lock::Lock(KeyedMutex& table, const std::string& key) : table_(table) {
  {
    std::lock_guard guard(table_.mu_);
    entry_ = table_.entries_.try_emplace(key).first;
    ++entry_->second.users;
  }
  entry_->second.mu.lock();
}

inline KeyedMutex::Lock::~Lock() {
  entry_->second.mu.unlock();
  std::lock_guard guard(table_.mu_);
  if (--entry_->second.users == 0) table_.entries_.erase(entry_);
}

}  // namespace kestovan
