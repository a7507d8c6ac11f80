// internal/utils/servicecron/scheduler.hpp
//
// A cron scheduler for one time zone: entries (a cron expression and a job) are added and
// removed by id from any task, and one loop thread runs each job at its activation time on a
// detached task of its own, outside the scheduler's lock. A job never runs before its time:
// a wake-up that comes early waits again. A firing that comes late (a busy machine, a clock
// jump) runs once, and the next activation is counted from then.
//
// With `skip_if_still_running`, every job is wrapped so that a firing is skipped, silently,
// while the previous run of the same entry is still going. Entry() hands out both the wrapped
// job and the job as it was added (the raw job), for callers that run an entry directly.
//
// Ids start at 1 and are never reused. Start() starts the loop; Stop() ends it and waits for
// it (jobs already running go on). The process's schedulers are never stopped; tests stop
// theirs. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/utils/servicecron/clock.hpp"
#include "internal/utils/servicecron/schedule.hpp"

namespace kestovan::servicecron {

using EntryId = int64_t;
using Job = std::function<void()>;

struct EntryInfo {
  EntryId id = 0;
  std::string expression;
  std::optional<TimePoint> next;  // nullopt: the expression never matches again
  Job job;                        // what the scheduler runs (wrapped when skipping)
  Job raw_job;                    // the job as it was added
};

class Scheduler {
 public:
  struct Options {
    bool skip_if_still_running = false;
    Clock* clock = nullptr;  // nullptr: DefaultClock()
  };

  // `zone` (not null) is the zone of every expression that does not name its own.
  Scheduler(const date::time_zone* zone, Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `expression` (schedule.hpp) and adds the entry; the parse error otherwise.
  Result<EntryId> Add(std::string_view expression, Job job);
  // Removes the entry; an unknown id is ignored. A run already started goes on.
  void Remove(EntryId id);
  std::optional<EntryInfo> Entry(EntryId id) const;
  std::vector<EntryInfo> Entries() const;

  // Starts the loop thread; a second call does nothing.
  void Start();
  // Ends the loop thread and waits for it.
  void Stop();

 private:
  struct Item {
    std::string expression;
    Schedule schedule;
    std::optional<TimePoint> next;
    Job job;
    Job raw_job;
  };

  void Loop();
  EntryInfo InfoOf(EntryId id, const Item& item) const;

  const date::time_zone* zone_;
  const bool skip_if_still_running_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<EntryId, Item> items_;  // guarded by mu_
  EntryId last_id_ = 0;            // guarded by mu_
  bool running_ = false;           // guarded by mu_
  std::thread loop_;
};

}  // namespace kestovan::servicecron
