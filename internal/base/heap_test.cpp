#include "internal/base/heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::heap {
namespace {

// Under AddressSanitizer or ThreadSanitizer, malloc is the sanitizer's own allocator, not
// glibc's: its arenas and free pages are not what these tests measure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#define SKIP_WITHOUT_GLIBC_ALLOCATOR() \
  if (!kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's"

// The arenas the allocator has made so far, as malloc_info lists them.
int ArenaCount() {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int count = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++count;
  }
  return count;
}

long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string field;
  long value = -1;
  while (status >> field) {
    if (field == "RssAnon:") {
      status >> value;
      break;
    }
  }
  return value;
}

// In a child process of its own (the death-test machinery runs the test binary again for
// it), so that no arena made by another test counts.
TEST(HeapTest, ManyThreadsAllocatingAtOnceShareTheCappedArenas) {
  SKIP_WITHOUT_GLIBC_ALLOCATOR();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LimitArenas();
        constexpr int kThreads = 16;
        std::barrier allocated(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&] {
            auto block = std::make_unique<char[]>(4096);
            block[0] = 1;
            // Every thread holds its block while the others allocate theirs.
            allocated.arrive_and_wait();
          });
        }
        for (auto& thread : threads) thread.join();
        const int arenas = ArenaCount();
        std::fprintf(stderr, "%d arenas\n", arenas);
        std::_Exit(arenas <= kMaxArenas ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HeapTest, FreedMemoryBelowALiveBlockGoesBackToTheSystem) {
  SKIP_WITHOUT_GLIBC_ALLOCATOR();
  // 32 MiB in blocks small enough to come from the heap rather than their own mappings, then
  // all freed but the last, which keeps the heap from shrinking at its top by itself.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 32 * 1024; ++i) {
    blocks.push_back(std::make_unique<char[]>(1000));
    blocks.back()[0] = 1;
  }
  std::unique_ptr<char[]> last = std::move(blocks.back());
  blocks.pop_back();
  blocks.clear();
  const long before = RssAnonKiB();
  ReleaseFreeHeap();
  const long after = RssAnonKiB();
  EXPECT_LT(after, before - 16 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

// A burst that begins within the quiet period after another puts the trim off until the quiet
// after its own end; each quiet period after a burst gets one trim.
TEST(QuietTrimmerTest, TrimsOnceTheQuietAfterTheLastBurstHasPassed) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = std::chrono::milliseconds(100);
  std::mutex mu;
  std::vector<Clock::time_point> trims;
  QuietTrimmer trimmer(kQuiet, [&] {
    std::lock_guard lock(mu);
    trims.push_back(Clock::now());
  });
  auto trimCount = [&] {
    std::lock_guard lock(mu);
    return trims.size();
  };

  trimmer.BurstBegan();
  trimmer.BurstEnded();
  trimmer.BurstBegan();
  std::this_thread::sleep_for(2 * kQuiet);  // the second burst outlasts the quiet period
  EXPECT_EQ(trimCount(), 0u);
  trimmer.BurstEnded();
  const auto secondEnded = Clock::now();
  ASSERT_TRUE(test_support::WaitUntil([&] { return trimCount() == 1; }));
  EXPECT_GE(trims[0] - secondEnded, kQuiet);

  trimmer.BurstEnded();
  EXPECT_TRUE(test_support::WaitUntil([&] { return trimCount() == 2; }));
}

}  // namespace
}  // namespace kestovan::heap
