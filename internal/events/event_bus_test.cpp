#include "internal/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::events {
namespace {

// What the handlers saw, shared with their tasks (which may outlive a failed test).
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<ContainerEvent> events;  // guarded by mu

  void Add(ContainerEvent event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // Waits until `n` events were seen; false if that never happens (a hung handler).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; });
  }
};

// A one-shot gate a task can wait on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
};

ContainerEvent Event(std::string_view type, std::string service_id) {
  ContainerEvent e;
  e.Type = std::string(type);
  e.Service.ServiceId = std::move(service_id);
  e.Replica.ContainerId = "api-1";
  return e;
}

TEST(EventBusTest, OnlyHandlersOfTheEventsTypeRun) {
  EventBus bus;
  bus.Publish(Event(kContainerStarted, "before-any-subscriber"));  // nothing to run, no failure
  auto seen = std::make_shared<Seen>();
  bus.Subscribe(std::string(kContainerStarted), [seen](ContainerEvent e) { seen->Add(e); });
  bus.Publish(Event(kContainerStopped, "stopped"));
  bus.Publish(Event(kContainerStarted, "started-1"));
  bus.Publish(Event(kContainerStarted, "started-2"));
  ASSERT_TRUE(seen->WaitFor(2));
  std::lock_guard lock(seen->mu);
  for (const auto& e : seen->events) {
    EXPECT_EQ(e.Type, kContainerStarted);
    EXPECT_NE(e.Service.ServiceId, "stopped");
  }
}

TEST(EventBusTest, EachPublicationIsStampedAfterTheOnesBeforeIt) {
  EventBus bus;
  auto seen = std::make_shared<Seen>();
  bus.Subscribe(std::string(kContainerStarted), [seen](ContainerEvent e) { seen->Add(e); });
  bus.Subscribe(std::string(kContainerStopped), [seen](ContainerEvent e) { seen->Add(e); });
  bus.Publish(Event(kContainerStarted, "first"));
  bus.Publish(Event(kContainerStopped, "second"));
  ASSERT_TRUE(seen->WaitFor(2));
  std::lock_guard lock(seen->mu);
  uint64_t first = 0;
  uint64_t second = 0;
  for (const auto& e : seen->events) (e.Service.ServiceId == "first" ? first : second) = e.Sequence;
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, first);  // whichever task ran first
}

TEST(EventBusTest, AHandlerSubscribedTwiceRunsTwice) {
  EventBus bus;
  auto seen = std::make_shared<Seen>();
  EventHandler handler = [seen](ContainerEvent e) { seen->Add(std::move(e)); };
  bus.Subscribe(std::string(kContainerStopped), handler);
  bus.Subscribe(std::string(kContainerStopped), handler);
  bus.Publish(Event(kContainerStopped, "svc"));
  ASSERT_TRUE(seen->WaitFor(2));
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->events.size(), 2u);
}

TEST(EventBusTest, EachHandlerRunsOnItsOwnTaskWithItsOwnCopy) {
  EventBus bus;
  auto seen = std::make_shared<Seen>();
  auto second_ran = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  // The first handler changes its copy, then waits for the second handler and for the test:
  // run on one task in subscription order, this would never finish, and Publish would block.
  bus.Subscribe(std::string(kContainerStarted), [=](ContainerEvent e) {
    e.Service.ServiceId = "changed";
    e.Replica.ContainerId = "changed";
    if (!second_ran->Wait() || !release->Wait()) return;
    seen->Add(std::move(e));
  });
  bus.Subscribe(std::string(kContainerStarted), [=](ContainerEvent e) {
    seen->Add(std::move(e));
    second_ran->Open();
  });

  const ContainerEvent published = Event(kContainerStarted, "svc");
  bus.Publish(published);  // returns while the first handler is still waiting
  release->Open();
  ASSERT_TRUE(seen->WaitFor(2));

  EXPECT_EQ(published.Service.ServiceId, "svc");
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->events[0].Service.ServiceId, "svc");  // the second handler's copy
  EXPECT_EQ(seen->events[0].Replica.ContainerId, "api-1");
  EXPECT_EQ(seen->events[1].Service.ServiceId, "changed");
}

// What an orderer keeps for an event can go once no earlier event can still reach a handler:
// the bus says when every handler of every earlier publication has returned.
TEST(EventBusTest, ItTellsWhenEveryEarlierPublicationWasHandled) {
  EventBus bus;
  auto release = std::make_shared<Gate>();
  auto seen = std::make_shared<Seen>();
  bus.Subscribe(std::string(kContainerStarted), [release, seen](ContainerEvent e) {
    release->Wait();
    seen->Add(e);
  });
  bus.Subscribe(std::string(kContainerStarted), [seen](ContainerEvent e) { seen->Add(e); });
  bus.Publish(Event(kContainerStopped, "nobody-listens"));
  ContainerEvent held = Event(kContainerStarted, "held");
  bus.Publish(held);
  ASSERT_TRUE(seen->WaitFor(1));  // one handler of it has returned, the other waits
  uint64_t sequence = 0;
  {
    std::lock_guard lock(seen->mu);
    sequence = seen->events[0].Sequence;
  }
  EXPECT_TRUE(bus.HandledAllBefore(sequence)) << "a publication without handlers is handled";
  EXPECT_FALSE(bus.HandledAllBefore(sequence + 1));
  EXPECT_TRUE(bus.HandledAllBefore(sequence + 1, sequence)) << "its own handler may ask";

  release->Open();
  ASSERT_TRUE(seen->WaitFor(2));
  EXPECT_TRUE(test_support::WaitUntil([&] { return bus.HandledAllBefore(sequence + 1); }));
}

TEST(EventBusTest, TheProcessWideBusIsCreatedOnce) {
  std::vector<EventBus*> buses(8);
  std::vector<std::thread> threads;
  for (auto& b : buses) threads.emplace_back([&b] { b = &InitEventBus(); });
  for (auto& t : threads) t.join();
  for (auto* b : buses) EXPECT_EQ(b, buses[0]);

  auto seen = std::make_shared<Seen>();
  Subscribe(std::string(kContainerStopped), [seen](ContainerEvent e) { seen->Add(e); });
  Publish(Event(kContainerStopped, "svc"));
  ASSERT_TRUE(seen->WaitFor(1));
}

}  // namespace
}  // namespace kestovan::events
