#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/context.hpp"
#include "internal/base/sys_text.hpp"

namespace kestovan {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseAndQuotesItsText) {
  Error cause("connection refused", ErrorKind::kErrno, ECONNREFUSED);
  Error wrapped = Wrap("failed to start backup", cause);
  EXPECT_EQ(wrapped.message(), "failed to start backup: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(Wrap("outer", wrapped).Is(cause));
  EXPECT_EQ(Wrap("outer", wrapped).Find(ErrorKind::kErrno)->code(), ECONNREFUSED);
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.message());
}

// Code decides on kinds and codes, never on texts: two errors with the same text but another
// kind are different failures, and the same failure keeps its kind whatever text wraps it.
TEST(ErrorTest, ClassificationIsByKindAndCodeNotByText) {
  EXPECT_FALSE(Error("context canceled").Is(Context::Canceled()));
  EXPECT_FALSE(Error("same text").Is(Error("same text")));
  EXPECT_TRUE(Wrap("Get \"http://h/\"", Context::Canceled()).Is(ErrorKind::kCanceled));
  EXPECT_FALSE(Context::Canceled().Is(Context::DeadlineExceeded()));
  EXPECT_TRUE(Context::DeadlineExceeded().Is(ErrorKind::kTimeout));

  Error answer = Wrap("inspect", HttpStatusError("No such container: x", 404));
  EXPECT_EQ(answer.HttpStatus(), 404);
  EXPECT_TRUE(answer.IsNotFound());
  EXPECT_FALSE(HttpStatusError("No such container: x", 409).IsNotFound());
  EXPECT_FALSE(Error("No such container: x").IsNotFound());
  EXPECT_EQ(Error("engine answered status 404").HttpStatus(), 0);
  EXPECT_TRUE(Wrap("remove", Error("gone", ErrorKind::kNotFound)).IsNotFound());

  Error os = OsError("open", "/data/x", ENOENT);
  EXPECT_EQ(os.message(), "open /data/x: no such file or directory");
  EXPECT_EQ(os.kind(), ErrorKind::kErrno);
  EXPECT_EQ(os.code(), ENOENT);
}

}  // namespace
}  // namespace kestovan
