/*
 * Checks the sorting of SSH accesses against a fixed now, so no result depends on the clock. One
 * test runs a table of single accesses through SortSshSessions and names the list each one lands
 * in; the other follows two accesses through to their Params and their order.
 */
#include "internal/workers/lbworker/ssh_sessions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestovan::lbworker {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid time.
Time At(const char* text) { return *Time::Parse(text); }

// With now at 12:00:00, an access opened at 10:59 for 60 minutes ended at 11:59 and is to close,
// while one opened at 11:30 runs until 12:30. A duration of 0 ends at the opening second,
// 11:59:59, which is already past.
TEST(SshSessions, EachAccessIsOpenedKeptOrClosedByItsTimes) {
  const Time now = At("2026-03-01T12:00:00Z");
  enum class Sorted { kOpen, kActive, kClose, kNone };
  struct Case {
    const char* name;
    std::optional<const char*> openedAt;
    int32_t minutes;
    std::optional<const char*> closedAt;
    Sorted expected;
  };
  const Case cases[] = {
      {"unopened", std::nullopt, 60, std::nullopt, Sorted::kOpen},
      {"unopened year one", "0001-01-01T00:00:00Z", 60, std::nullopt, Sorted::kOpen},
      {"inside its duration", "2026-03-01T11:30:00Z", 60, std::nullopt, Sorted::kActive},
      {"revoked inside its duration", "2026-03-01T11:30:00Z", 60, "2026-03-01T11:45:00Z",
       Sorted::kNone},
      {"expired a minute ago", "2026-03-01T10:59:00Z", 60, std::nullopt, Sorted::kClose},
      {"expired and already closed", "2026-03-01T10:59:00Z", 60, "2026-03-01T11:59:00Z",
       Sorted::kClose},
      {"duration 0", "2026-03-01T11:59:59Z", 0, std::nullopt, Sorted::kClose},
  };
  for (const Case& c : cases) {
    openapi::ListSshResponseSsh ssh;
    ssh.ServiceSshUuid = c.name;
    ssh.DurationMinutes = c.minutes;
    // An absent time leaves the field as constructed, which the sorter has to treat like the
    // year-one text.
    if (c.openedAt) ssh.OpenedAt = At(*c.openedAt);
    if (c.closedAt) ssh.ClosedAt = At(*c.closedAt);
    const SshSessions sorted = SortSshSessions({ssh}, now);
    const Sorted got = !sorted.toOpen.empty()    ? Sorted::kOpen
                       : !sorted.active.empty()  ? Sorted::kActive
                       : !sorted.toClose.empty() ? Sorted::kClose
                                                 : Sorted::kNone;
    EXPECT_EQ(got, c.expected) << c.name;
    // The chain above stops at the first list with an entry; the sum also catches an access put in
    // two lists.
    EXPECT_EQ(sorted.toOpen.size() + sorted.active.size() + sorted.toClose.size(),
              c.expected == Sorted::kNone ? 0u : 1u)
        << c.name;
  }
}

TEST(SshSessions, ParamsCarryTheServiceAndKeepTheDeliveryOrder) {
  openapi::ListSshResponseSsh first, second;
  first.ServiceSshUuid = "a1b2-first";
  first.ServiceUuid = "svc-1";
  first.ServiceType = "container";
  first.PublicIp = "203.0.113.9";
  first.InstancePrivateIp = "10.0.0.4";
  first.PublicKey = "ssh-ed25519 AAAA user";
  first.ContainerId = "0a1b2c3d-web-1";
  first.Command = "sh";
  first.OpenedAt = At("2026-03-01T11:00:00Z");
  first.DurationMinutes = 120;
  // Everything but the ssh uuid is equal, so only the delivery order can decide which comes first.
  // Both run from 11:00 for 120 minutes, until 13:00, and are active at 12:00.
  second = first;
  second.ServiceSshUuid = "c3d4-second";
  const SshSessions sorted = SortSshSessions({first, second}, At("2026-03-01T12:00:00Z"));
  ASSERT_EQ(sorted.active.size(), 2u);
  EXPECT_EQ(sorted.active[0].SshUuid, "a1b2-first");
  EXPECT_EQ(sorted.active[1].SshUuid, "c3d4-second");
  const sshrule::Params& p = sorted.active[0];
  EXPECT_EQ(p.ServiceUuid, "svc-1");
  // The input says "container"; the relay record must still leave the type empty.
  EXPECT_EQ(p.ServiceType, "");
  EXPECT_EQ(p.PublicIp, "203.0.113.9");
  EXPECT_EQ(p.InstancePrivateIp, "10.0.0.4");
  EXPECT_EQ(p.PublicKey, "ssh-ed25519 AAAA user");
  EXPECT_EQ(p.ContainerId, "0a1b2c3d-web-1");
  EXPECT_EQ(p.Command, "sh");
}

}  // namespace
}  // namespace kestovan::lbworker
