/*
 * Tracks owed keys in a set: Due inserts on a change and Done erases after success.
 */
#include "internal/utils/pending_actions.hpp"

namespace kestovan::utils {

bool PendingActions::Due(const std::string& key, bool changed) {
  std::lock_guard lock(mu_);
  if (changed) owed_.insert(key);
  return owed_.contains(key);
}

void PendingActions::Done(const std::string& key) {
  std::lock_guard lock(mu_);
  owed_.erase(key);
}

Result<> PendingActions::TakeIfDue(const std::string& key, bool changed,
                                   const std::function<Result<>()>& action) {
  if (!Due(key, changed)) return {};
  // Runs without mu_ held, so a slow action does not block other keys.
  Result<> taken = action();
  if (taken) Done(key);
  return taken;
}

}  // namespace kestovan::utils
