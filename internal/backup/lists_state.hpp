// internal/backup/lists_state.hpp
//
// Inside the backup module only: the process-wide state behind lists.hpp, so that the backup
// client reconciles its schedules under the same lock. Lock order: this lock, then a
// scheduler's own lock; never held during a backup or restore run, a command or an
// orchestrator call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "internal/backup/lists.hpp"

namespace kestovan::backup::internal {

struct ListsState {
  std::mutex mu;
  std::map<uint64_t, VolumeBackupList> volumes;    // guarded by mu
  std::map<uint64_t, MicrovmBackupList> microvms;  // guarded by mu
  std::vector<uint64_t> desired;                   // guarded by mu; may hold duplicates
};

// The one state of the process; never destroyed.
ListsState& State();

bool IsDesired(const ListsState& state, uint64_t key);

}  // namespace kestovan::backup::internal
