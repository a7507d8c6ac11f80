#include "internal/utils/http/connection_pool.hpp"

namespace kestovan::http {

using namespace std::chrono_literals;

ConnectionPool& ConnectionPool::Default() {
  // Never destroyed: transfers of tasks still running at exit use it.
  static auto* pool = new ConnectionPool(128, 2min);
  return *pool;
}

void ConnectionPool::DropExpired(std::deque<Kept>& dropped) {
  const Clock::time_point oldest = Clock::now() - max_idle_;
  while (!kept_.empty() && kept_.front().since < oldest) {
    dropped.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
}

std::unique_ptr<netconn::Connection> ConnectionPool::Take(std::string_view key) {
  for (;;) {
    // Closed outside the lock, as is the check of the connection taken.
    std::deque<Kept> dropped;
    std::unique_ptr<netconn::Connection> taken;
    {
      std::lock_guard lock(mu_);
      DropExpired(dropped);
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->key == key) {
          taken = std::move(it->connection);
          kept_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (taken == nullptr || taken->Idle()) return taken;
  }
}

void ConnectionPool::Put(std::string key, std::unique_ptr<netconn::Connection> connection) {
  std::deque<Kept> dropped;
  std::lock_guard lock(mu_);
  DropExpired(dropped);
  kept_.push_back({std::move(key), std::move(connection), Clock::now()});
  if (kept_.size() > capacity_) {
    dropped.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
}

}  // namespace kestovan::http
