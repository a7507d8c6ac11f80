#include "internal/workers/instanceworker/container_event_order.hpp"

#include <gtest/gtest.h>

namespace kestovan::instanceworker {
namespace {

TEST(ContainerEventOrder, AnEventOvertakenByALaterOneOfItsContainerIsSkipped) {
  ContainerEventOrder order;
  int acted = 0;
  auto act = [&] { ++acted; };
  // "stopped" (published second) is handled before "started" (published first).
  EXPECT_TRUE(order.Handle("web", 2, act));
  EXPECT_FALSE(order.Handle("web", 1, act));
  // Another container's older event is its own business.
  EXPECT_TRUE(order.Handle("db", 1, act));
  EXPECT_TRUE(order.Handle("web", 3, act));
  EXPECT_EQ(acted, 3);
}

}  // namespace
}  // namespace kestovan::instanceworker
