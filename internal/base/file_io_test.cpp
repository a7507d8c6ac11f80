#include "internal/base/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace kestovan {
namespace {

// Through a pipe, larger than its buffer, so both loops see partial counts.
TEST(FileIoTest, MovesEveryByteThroughPartialCounts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string sent(1 << 20, 'x');
  for (size_t i = 0; i < sent.size(); i += 4093) sent[i] = static_cast<char>('a' + i % 26);
  std::string got;
  int read_error = -1;
  std::thread reader([&] { read_error = ReadAll(read_end.get(), &got); });
  EXPECT_EQ(WriteAll(write_end.get(), sent), 0);
  EXPECT_EQ(write_end.Close(), 0);
  reader.join();
  EXPECT_EQ(read_error, 0);
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(write_end.valid());
  EXPECT_EQ(write_end.Close(), 0);  // a second close is a no-op, not EBADF
}

TEST(FileIoTest, ReportsTheErrnoOfTheFailedCall) {
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  EXPECT_EQ(WriteAll(read_only.get(), "x"), EBADF);
  std::string out;
  EXPECT_EQ(ReadAll(-1, &out), EBADF);
  EXPECT_EQ(WriteAll(read_only.get(), ""), 0);  // nothing to write: no call, no failure
}

}  // namespace
}  // namespace kestovan
