#include "internal/base/error.hpp"

#include <gtest/gtest.h>

namespace kestovan {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseAndQuotesItsText) {
  Error cause("connection refused");
  Error wrapped = Wrap("failed to start backup", cause);
  EXPECT_EQ(wrapped.message(), "failed to start backup: connection refused");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(Wrap("outer", wrapped).Is(cause));
  EXPECT_FALSE(wrapped.Is(Error("other")));
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.message());
}

}  // namespace
}  // namespace kestovan
