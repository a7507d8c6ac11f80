/*
 * Exercises the mark, watch and health state functions through their public interface, passing
 * explicit times instead of sleeping to reach the lapse of a mark. The tables are shared by the
 * whole process, so the tests use container names of their own and mostly compare counts with a
 * baseline taken at their start. Cancel functions are small lambdas, some counting their calls, so
 * no real check tasks run.
 */
#include "internal/docker/state/lifecycle_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestovan::docker {
namespace {

using ::testing::UnorderedElementsAre;

// Each case sets a mark, may drop it, then sends two events: the first must match the expected
// answer, the second must never be ignored.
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
    // A name per case keeps a mark left by one case from affecting the next.
    const std::string container = std::string("mark-") + c.name;
    // A mark is set in every case; with an empty markedId it matches whichever engine id the event
    // carries.
    SetManualStopMark(container, c.markedId);
    if (c.drop) DropManualStopMark(container);
    EXPECT_EQ(ConsumeManualStopMark(container, c.eventId), c.ignored) << c.name;
    // Consumed or dropped either way: the next event of that name is a real one.
    EXPECT_FALSE(ConsumeManualStopMark(container, c.eventId)) << c.name;
  }
}

// A stop of a container that had ended causes no die event: its mark must not stay for ever
// (every cron run has a name of its own) nor swallow a much later crash.
TEST(ManualStopMark, AMarkNoEventConsumedLapsesAndIsDropped) {
  const auto start = std::chrono::steady_clock::now();
  // The baseline allows for marks that other tests in the same process may have left.
  const size_t before = ManualStopMarkCount();
  for (int i = 0; i < 50; ++i) {
    SetManualStopMark("lapse-cron-" + std::to_string(i), "engine-" + std::to_string(i), start);
  }
  EXPECT_EQ(ManualStopMarkCount(), before + 50);
  // Asked at exactly the lifetime, which already counts as lapsed; the call also removes the mark.
  EXPECT_FALSE(ConsumeManualStopMark("lapse-cron-0", "engine-0", start + kManualStopMarkLifetime))
      << "a lapsed mark ignores nothing";
  EXPECT_TRUE(ConsumeManualStopMark("lapse-cron-1", "engine-1", start + std::chrono::minutes(1)));

  // The next mark drops every lapsed one.
  SetManualStopMark("lapse-fresh", "engine-fresh", start + kManualStopMarkLifetime);
  // Two of the 50 marks were consumed above; the other 48 are exactly one lifetime old, so the
  // sweep takes them and only lapse-fresh remains.
  EXPECT_EQ(ManualStopMarkCount(), 1u);
  EXPECT_TRUE(
      ConsumeManualStopMark("lapse-fresh", "engine-fresh", start + kManualStopMarkLifetime));
}

TEST(HealthCheckState, FailingChecksUntilTheySucceedAndCleanStateForgetsThem) {
  const std::string container = "hc-state-container";
  ContainerHealthState state;
  // A default HealthCheckState has LastSuccess false, so both checks count as failing before any
  // probe.
  state.Checks["http"] = {};
  state.Checks["tcp"] = {};
  PutContainerHealthState(container, state);
  EXPECT_THAT(GetFailingHealthChecks(container), UnorderedElementsAre("http", "tcp"));

  EXPECT_TRUE(
      UpdateHealthCheckState(container, "http", [](HealthCheckState& s) { s.LastSuccess = true; }));
  // An unknown check name is refused rather than added, so the failing list below holds only tcp.
  EXPECT_FALSE(UpdateHealthCheckState(container, "missing", [](HealthCheckState&) {}));
  EXPECT_THAT(GetFailingHealthChecks(container), UnorderedElementsAre("tcp"));

  int cancelled = 0;
  ASSERT_TRUE(SetContainerWatch(container, [&] { cancelled++; }));
  SetContainerWatchHashes(container, {"1"});
  EXPECT_TRUE(GetContainerWatch(container).live);
  // Without cleanState the entry stays: the cancel function is called and live turns false, but
  // the hashes and probe results can still be read.
  StopHealthChecksForContainer(container, false);
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(GetContainerWatch(container).live);
  EXPECT_EQ(GetContainerWatch(container).hashes, std::vector<std::string>{"1"});
  EXPECT_THAT(GetFailingHealthChecks(container), UnorderedElementsAre("tcp"));

  // The cancel function was already used up by the first stop; this call only erases the watch and
  // the health state.
  StopHealthChecksForContainer(container, true);
  EXPECT_TRUE(GetFailingHealthChecks(container).empty());
  EXPECT_FALSE(UpdateHealthCheckState(container, "tcp", [](HealthCheckState&) {}));
  EXPECT_FALSE(GetContainerWatch(container).hashes.has_value());
}

// Watches and states go with their containers; only a give-up mark outlives the clean stop of
// the give-up, until the container's own clean stop (clean-up, re-creation).
TEST(HealthCheckState, EntriesGoWithTheirContainersAndAGiveUpMarkUntilItsCleanStop) {
  // Both baselines are taken before any entry is added, so the later checks show that nothing is
  // left behind.
  const size_t watches = ContainerWatchCount();
  const size_t states = ContainerHealthStateCount();
  for (int i = 0; i < 20; ++i) {
    const std::string container = "hc-many-" + std::to_string(i);
    ASSERT_TRUE(SetContainerWatch(container, [] {}));
    SetContainerWatchHashes(container, {"7"});
    PutContainerHealthState(container, {});
  }
  EXPECT_EQ(ContainerWatchCount(), watches + 20);
  for (int i = 0; i < 20; ++i) StopHealthChecksForContainer("hc-many-" + std::to_string(i), true);
  EXPECT_EQ(ContainerWatchCount(), watches);
  EXPECT_EQ(ContainerHealthStateCount(), states);

  const std::string container = "hc-given-up";
  int cancelled = 0;
  ASSERT_TRUE(SetContainerWatch(container, [&] { cancelled++; }));
  PutContainerHealthState(container, {});
  // Calls the cancel function once and erases the health state, but leaves a watch entry that
  // carries only the give-up mark.
  GiveUpHealthChecksForContainer(container);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(ContainerHealthStateCount(), states);
  EXPECT_TRUE(GetContainerWatch(container).givenUp);
  EXPECT_FALSE(GetContainerWatch(container).live);
  EXPECT_FALSE(SetContainerWatch(container, [] {})) << "no checks start on a given-up container";
  // Neither branch that changes the entry applies here: its cancel function is already null, and
  // cleanState is false.
  StopHealthChecksForContainer(container, false);
  EXPECT_TRUE(GetContainerWatch(container).givenUp) << "only a clean stop clears the mark";

  // Erases the entry that held the mark, which brings the watch count back to its baseline and
  // lets checks start again.
  StopHealthChecksForContainer(container, true);
  EXPECT_FALSE(GetContainerWatch(container).givenUp);
  EXPECT_EQ(ContainerWatchCount(), watches);
  EXPECT_TRUE(SetContainerWatch(container, [] {}));
  // Removes the watch just set, whose lambda would otherwise stay in the shared table for later
  // tests.
  StopHealthChecksForContainer(container, true);
}

}  // namespace
}  // namespace kestovan::docker
