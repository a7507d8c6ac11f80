#include "internal/docker/state/lifecycle_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestovan::docker {
namespace {

using ::testing::UnorderedElementsAre;

TEST(ManualStopMark, IsConsumedOnlyByTheContainerItWasSetFor) {
  struct Case {
    const char* name;
    std::string markedId;  // "" : no mark
    bool drop = false;     // the stop failed
    std::string eventId;
    bool ignored;
  };
  const Case cases[] = {
      {"own container", "engine-a", false, "engine-a", true},
      {"later container of the same name", "engine-a", false, "engine-b", false},
      {"stopper could not tell the id", "", false, "engine-b", true},
      {"failed stop", "engine-a", true, "engine-a", false},
  };
  for (const auto& c : cases) {
    const std::string container = std::string("mark-") + c.name;
    SetManualStopMark(container, c.markedId);
    if (c.drop) DropManualStopMark(container);
    EXPECT_EQ(ConsumeManualStopMark(container, c.eventId), c.ignored) << c.name;
    // Consumed or dropped either way: the next event of that name is a real one.
    EXPECT_FALSE(ConsumeManualStopMark(container, c.eventId)) << c.name;
  }
}

TEST(HealthCheckState, FailingChecksUntilTheySucceedAndCleanStateForgetsThem) {
  const std::string container = "hc-state-container";
  ContainerHealthState state;
  state.Checks["http"] = {};
  state.Checks["tcp"] = {};
  PutContainerHealthState(container, state);
  EXPECT_THAT(GetFailingHealthChecks(container), UnorderedElementsAre("http", "tcp"));

  EXPECT_TRUE(
      UpdateHealthCheckState(container, "http", [](HealthCheckState& s) { s.LastSuccess = true; }));
  EXPECT_FALSE(UpdateHealthCheckState(container, "missing", [](HealthCheckState&) {}));
  EXPECT_THAT(GetFailingHealthChecks(container), UnorderedElementsAre("tcp"));

  int cancelled = 0;
  SetContainerWatch(container, [&] { cancelled++; });
  EXPECT_TRUE(HasLiveContainerWatch(container));
  StopHealthChecksForContainer(container, false);
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(HasLiveContainerWatch(container));
  EXPECT_THAT(GetFailingHealthChecks(container), UnorderedElementsAre("tcp"));

  StopHealthChecksForContainer(container, true);
  EXPECT_TRUE(GetFailingHealthChecks(container).empty());
  EXPECT_FALSE(UpdateHealthCheckState(container, "tcp", [](HealthCheckState&) {}));
}

}  // namespace
}  // namespace kestovan::docker
