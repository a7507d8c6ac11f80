#include "internal/workers/instanceworker/container_event_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::instanceworker {
namespace {

events::ContainerEvent ReplicaEvent(std::string_view type, const std::string& container,
                                    uint64_t sequence) {
  events::ContainerEvent event;
  event.Type = std::string(type);
  event.Replica.ContainerId = container;
  event.Sequence = sequence;
  return event;
}

TEST(ContainerEventOrder, AnEventOvertakenByALaterOneOfItsContainerIsSkipped) {
  ContainerEventOrder order([](uint64_t, uint64_t) { return false; });
  int acted = 0;
  auto act = [&] { ++acted; };
  // "stopped" (published second) is handled before "started" (published first).
  EXPECT_TRUE(order.Handle(ReplicaEvent(events::kContainerStopped, "web", 2), act));
  EXPECT_FALSE(order.Handle(ReplicaEvent(events::kContainerStarted, "web", 1), act));
  // Another container's older event is its own business.
  EXPECT_TRUE(order.Handle(ReplicaEvent(events::kContainerStarted, "db", 1), act));
  EXPECT_TRUE(order.Handle(ReplicaEvent(events::kContainerStarted, "web", 3), act));
  EXPECT_EQ(acted, 3);
}

// The table holds the containers still on the host, whatever the process went through: a cron
// run (a container name of its own each time) leaves nothing, and a removed replica's entry
// goes once no earlier event can reach it.
TEST(ContainerEventOrder, EntriesGoWithRemovedContainersOnceNoEarlierEventCanArrive) {
  std::set<uint64_t> pending;  // published, not yet handled
  ContainerEventOrder order(
      [&](uint64_t sequence, uint64_t) { return pending.empty() || *pending.begin() >= sequence; });
  int acted = 0;
  auto act = [&] { ++acted; };
  uint64_t sequence = 0;
  std::vector<std::string> paused;  // still in the message, as paused replicas are
  for (int i = 0; i < 100; ++i) {
    events::ContainerEvent cron;
    cron.Type = std::string(events::kContainerStarted);
    cron.CronHistory.ContainerId = "0a1b2c3d-job-cron-" + std::to_string(i);
    cron.Sequence = ++sequence;
    EXPECT_TRUE(order.Handle(cron, act));
  }
  EXPECT_EQ(acted, 100);
  EXPECT_EQ(order.Size(), 0u);

  // Paused replicas: started, then stopped.
  for (int i = 0; i < 50; ++i) {
    const std::string web = "web-" + std::to_string(i);
    order.Handle(ReplicaEvent(events::kContainerStarted, web, ++sequence), act);
    order.Handle(ReplicaEvent(events::kContainerStopped, web, ++sequence), act);
  }
  EXPECT_EQ(order.Size(), 0u);

  // A "started" still on its way when the "stopped" was handled keeps the entry, which then
  // skips it; the entry goes with it.
  const uint64_t late = ++sequence;
  pending.insert(late);
  EXPECT_TRUE(order.Handle(ReplicaEvent(events::kContainerStopped, "api", ++sequence), act));
  EXPECT_EQ(order.Size(), 1u);
  pending.erase(late);
  EXPECT_FALSE(order.Handle(ReplicaEvent(events::kContainerStarted, "api", late), act));
  EXPECT_EQ(order.Size(), 0u);

  // Replicas that left the message (removed by the host's clean-up) go; the kept ones stay.
  for (const std::string name : {"kept", "left-1", "left-2"}) {
    order.Handle(ReplicaEvent(events::kContainerStarted, name, ++sequence), act);
  }
  order.ForgetAllBut({"kept"});
  EXPECT_EQ(order.Size(), 1u);
  // A container created again under a removed name is ordered afresh.
  EXPECT_TRUE(order.Handle(ReplicaEvent(events::kContainerStarted, "left-1", ++sequence), act));
  EXPECT_EQ(order.Size(), 2u);
}

// Through the process-wide bus, whose handlers run in any order: once they have all returned,
// many cron runs and paused replicas leave no entry behind.
TEST(ContainerEventOrder, ManyCronRunsAndRemovalsOnTheBusLeaveNoEntry) {
  // The handlers outlive the test: they hold what they use.
  auto order = std::make_shared<ContainerEventOrder>();
  auto handled = std::make_shared<std::atomic<int>>(0);
  for (auto type : {events::kContainerStarted, events::kContainerStopped}) {
    events::Subscribe(std::string(type), [order, handled](events::ContainerEvent event) {
      order->Handle(event, [] {});
      ++*handled;
    });
  }
  std::vector<std::string> paused;  // still in the message, as paused replicas are
  for (int i = 0; i < 100; ++i) {
    events::ContainerEvent cron;
    cron.Type = std::string(events::kContainerStarted);
    cron.CronHistory.ContainerId = "0a1b2c3d-job-cron-" + std::to_string(i);
    events::Publish(cron);
    const std::string& web = paused.emplace_back("bus-web-" + std::to_string(i));
    events::Publish(ReplicaEvent(events::kContainerStarted, web, 0));
    events::Publish(ReplicaEvent(events::kContainerStopped, web, 0));
  }
  ASSERT_TRUE(test_support::WaitUntil([&] { return handled->load() == 300; }));
  // The last handlers may each have looked while another was still returning; the next
  // delivery looks again.
  EXPECT_TRUE(test_support::WaitUntil([&] {
    order->ForgetAllBut(paused);
    return order->Size() == 0;
  })) << order->Size();
}

}  // namespace
}  // namespace kestovan::instanceworker
