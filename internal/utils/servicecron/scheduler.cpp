/*
 * Keeps cron entries in a map and runs the due ones from a single loop thread. Add, Remove and
 * Stop change the shared state under mu_ and notify changed_, which wakes Loop to work out its
 * next waiting time afresh. Loop collects due jobs under the lock, then hands them to Spawn with
 * the lock released, so a job can call back into the scheduler.
 */
#include "internal/utils/servicecron/scheduler.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "internal/base/task.hpp"

namespace kestovan::servicecron {
namespace {

// Runs `job` unless the previous run of the same wrapper is still going.
Job SkipIfStillRunning(Job job) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  return [running, job = std::move(job)] {
    // exchange sets the flag and reads its old value in one step, so of two overlapping calls
    // exactly one sees false and runs.
    if (running->exchange(true)) return;
    // The destructor clears the flag even when job throws; otherwise one failed run would block
    // every later one.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{*running};
    job();
  };
}

}  // namespace

Clock& DefaultClock() {
  static SystemClock* clock = new SystemClock;  // never destroyed: jobs may outlive main
  return *clock;
}

Scheduler::Scheduler(const date::time_zone* zone, Options options)
    : zone_(zone),
      skip_if_still_running_(options.skip_if_still_running),
      clock_(options.clock != nullptr ? *options.clock : DefaultClock()) {}

Scheduler::~Scheduler() { Stop(); }

Result<EntryId> Scheduler::Add(std::string_view expression, Job job) {
  auto schedule = ParseStandard(expression, zone_);
  if (!schedule) return Fail(schedule.error());
  Job wrapped = skip_if_still_running_ ? SkipIfStillRunning(job) : job;
  std::lock_guard lock(mu_);
  const EntryId id = ++last_id_;
  const std::optional<TimePoint> next = schedule->Next(clock_.Now());
  items_.emplace(
      id, Item{std::string(expression), *schedule, next, std::move(wrapped), std::move(job)});
  // The new entry may be due before the time Loop is waiting for.
  changed_.notify_all();
  return id;
}

void Scheduler::Remove(EntryId id) {
  std::lock_guard lock(mu_);
  if (items_.erase(id) > 0) changed_.notify_all();
}

EntryInfo Scheduler::InfoOf(EntryId id, const Item& item) const {
  return EntryInfo{id, item.expression, item.next, item.job, item.raw_job};
}

std::optional<EntryInfo> Scheduler::Entry(EntryId id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return InfoOf(id, it->second);
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<EntryInfo> entries;
  entries.reserve(items_.size());
  for (const auto& [id, item] : items_) entries.push_back(InfoOf(id, item));
  return entries;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_ || loop_.joinable()) return;
  running_ = true;
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    changed_.notify_all();
  }
  // Joined without mu_, which Loop needs in order to see running_ false and leave. The loop thread
  // is excluded because a thread cannot wait for its own end.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (running_) {
    const TimePoint now = clock_.Now();
    std::vector<Job> due;
    std::optional<TimePoint> earliest;
    for (auto& [id, item] : items_) {
      if (item.next && *item.next <= now) {
        due.push_back(item.job);
        // Counting from now, not from the old next, folds several missed activations into this one
        // push.
        item.next = item.schedule.Next(now);
      }
      if (item.next && (!earliest || *item.next < *earliest)) earliest = item.next;
    }
    if (due.empty()) {
      // Woken early, by a change or spuriously: the loop looks again before running anything.
      clock_.WaitUntil(changed_, lock, earliest);
      continue;
    }
    lock.unlock();
    for (Job& job : due) Spawn("cron job", std::move(job));
    lock.lock();
  }
}

}  // namespace kestovan::servicecron
