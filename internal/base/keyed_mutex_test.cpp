#include "internal/base/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kestovan {
namespace {

using namespace std::chrono_literals;

// Threads on one key never overlap; threads on different keys do, and the table empties.
TEST(KeyedMutex, SerialisesOneKeyOnlyAndForgetsKeysNoLongerHeld) {
  KeyedMutex table;
  std::atomic<int> inSame{0};
  std::atomic<int> maxSame{0};
  std::atomic<int> inAll{0};
  std::atomic<int> maxAll{0};
  auto work = [&](const std::string& key) {
    KeyedMutex::Lock lock(table, key);
    const bool same = key == "same";
    if (same) maxSame = std::max(maxSame.load(), ++inSame);
    maxAll = std::max(maxAll.load(), ++inAll);
    // Held long enough for the other threads to queue up or run beside it.
    std::this_thread::sleep_for(20ms);
    --inAll;
    if (same) --inSame;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work, "same");
  for (int i = 0; i < 4; ++i) threads.emplace_back(work, "other-" + std::to_string(i));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(maxSame, 1);
  EXPECT_GT(maxAll, 1);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace kestovan
