// internal/utils/pending_actions.hpp
//
// The follow-up actions of generated files (a reload command, a signal, a re-creation, an agent
// reset) that are owed and have not succeeded yet. A file is written only when its content
// changed, so an action taken only on a change would, after a failure, wait for the next change
// of content while the peer keeps running the old one. Here the action under a key is due when
// its file changed or when an earlier take of it failed, and it stays due until a take
// succeeds: a file counts as applied only once its action succeeded.
//
// The set lives in the object that owns it (the overlay, the agent, a monitoring component),
// in memory only: a restarted worker starts with nothing owed and retakes nothing.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/error.hpp"

namespace kestovan::utils {

class PendingActions {
 public:
  // Whether the action under `key` is due: `changed` now (it is then owed until Done), or owed
  // by an earlier run.
  bool Due(const std::string& key, bool changed);
  // The action under `key` succeeded: nothing is owed any more.
  void Done(const std::string& key);

  // Takes `action` when it is due and settles it with its outcome: a failure stays owed and is
  // returned. Success without taking anything when nothing is due.
  Result<> TakeIfDue(const std::string& key, bool changed, const std::function<Result<>()>& action);

 private:
  std::mutex mu_;
  std::set<std::string> owed_;  // guarded by mu_
};

}  // namespace kestovan::utils
