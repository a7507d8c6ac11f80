/*
 * Drives entry creation and the removal of obsolete entries through a client that talks to the
 * fixture's server, then compares the entries the server holds, its call counts and the captured
 * log. The server can be told to refuse a path, to repeat a page token or to hang, which covers
 * the failing paths. Creation reports its failures in the log alone, so those tests read the log,
 * while removal returns an error that is compared directly. Call counts matter as much as
 * contents, since they show that no needless request was sent.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "internal/spire/spire.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/spire/spire_test_fixture.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::spire::testing {
namespace {

// The parent path that creation builds for the host "10.0.0.1.aaaa".
const std::string kParentA = "/spire/agent/http_challenge/10.0.0.1.aaaa";
const std::string kParentB = "/spire/agent/http_challenge/10.0.0.2.bbbb";

// Two hosts and three ids make six pairs, hence six entries and six creation calls.
TEST_F(SpireTest, EachHostAndIdGetsOneSidecarEntryAndASecondRunFindsThemAll) {
  test_support::LogCapture log;
  const std::map<std::string, std::string> selectors{{"web", "s1"}, {"db", "s2"}, {"api", "s3"}};
  client().CreateEntry({"10.0.0.1.aaaa", "10.0.0.2.bbbb"}, selectors);
  const auto entries = server_.Entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(server_.create_calls(), 6);
  // The map is walked in key order, so "/api" comes first on the first host although "web" is
  // written first.
  const types::Entry& first = entries[0];
  EXPECT_EQ(first.spiffe_id().trust_domain(), kDomain);
  EXPECT_EQ(first.spiffe_id().path(), "/api");
  EXPECT_EQ(first.parent_id().trust_domain(), kDomain);
  EXPECT_EQ(first.parent_id().path(), kParentA);
  ASSERT_EQ(first.selectors_size(), 2);
  EXPECT_EQ(first.selectors(0).type(), "docker");
  // The selectors are compared by position: the service's comes first, the sidecar's second.
  EXPECT_EQ(first.selectors(0).value(), ServiceSelector("s3"));
  EXPECT_EQ(first.selectors(1).type(), "docker");
  EXPECT_EQ(first.selectors(1).value(), kSidecar);
  EXPECT_TRUE(
      log.Contains("[SPIRE] Created Spiffe entry spiffe://example.org/api on "
                   "spiffe://example.org/spire/agent/http_challenge/10.0.0.1.aaaa "
                   "(ID: entry-1)"))
      << log.Joined();

  // The same pairs again: each check finds its entry, and the count stays at six.
  client().CreateEntry({"10.0.0.1.aaaa", "10.0.0.2.bbbb"}, selectors);
  EXPECT_EQ(server_.create_calls(), 6);
  EXPECT_EQ(server_.Entries().size(), 6u);
}

// Both listed hosts become the forced one. The first round creates three entries and the second
// finds them, so there are three creation calls instead of six.
TEST_F(SpireTest, AForcedHostGivesEveryEntryTheSameParent) {
  setenv("FORCE_INSTANCE_PRIVATE_HOST", "172.24.0.9.cccc", 1);
  client().CreateEntry({"10.0.0.1.aaaa", "10.0.0.2.bbbb"},
                       {{"web", "s1"}, {"db", "s2"}, {"api", "s3"}});
  EXPECT_EQ(server_.create_calls(), 3);
  for (const auto& entry : server_.Entries()) {
    EXPECT_EQ(entry.parent_id().path(), "/spire/agent/http_challenge/172.24.0.9.cccc");
  }
}

TEST_F(SpireTest, TheExistenceCheckReadsEveryPageAndComparesParentPathAndBothSelectors) {
  // Page size two: the match for "web" stands on the third page.
  for (const char* other : {"/x1", "/x2", "/x3", "/x4"}) {
    // These four have the right id and selectors but another parent, so a check that left out the
    // parent path would take one for the match.
    server_.AddEntry(MakeEntry("/web", std::string("/spire/agent/http_challenge") + other,
                               {ServiceSelector("s1"), kSidecar}));
  }
  // The match is the fifth "/web" entry. Its extra selector, which comes first, must not get in
  // the way.
  server_.AddEntry(MakeEntry("/web", kParentA, {"unix:uid:0", ServiceSelector("s1"), kSidecar},
                             "another.domain"));
  // Another service uuid, or a missing sidecar selector, is no match.
  server_.AddEntry(MakeEntry("/db", kParentA, {ServiceSelector("old"), kSidecar}));
  // The right service and parent, but no sidecar selector, so an entry for "api" is still created.
  server_.AddEntry(MakeEntry("/api", kParentA, {ServiceSelector("s3")}));
  const size_t before = server_.Entries().size();

  client().CreateEntry({"10.0.0.1.aaaa"}, {{"web", "s1"}, {"db", "s2"}, {"api", "s3"}});
  // Only "api" and "db" are missing, and they are created in that order.
  EXPECT_EQ(server_.create_calls(), 2);
  const auto entries = server_.Entries();
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[before].spiffe_id().path(), "/api");
  EXPECT_EQ(entries[before + 1].spiffe_id().path(), "/db");
  // One page each for "api" and "db" and three for the five "/web" entries make at least five list
  // calls.
  EXPECT_GE(server_.list_calls(), 5);
}

// Four hosts and seven ids make 28 pairs. Only the first host is valid, and with it only "web" and
// "env-1/api", so two pairs reach the server and 26 are skipped.
TEST_F(SpireTest, ARefusedCreationAndAPathThatIsNotMadeOfSegmentsAreLogged) {
  server_.RefuseCreation("/web", "similar entry already exists");
  server_.RefuseCreation("/env-1/api", "similar entry already exists");
  test_support::LogCapture log;
  // An id may be several segments ("env-1/api"); none of them may be empty or a dot segment.
  client().CreateEntry({"10.0.0.1.aaaa", "..", "a/b", ""}, {{"web", "s1"},
                                                            {"..", "s2"},
                                                            {"x/..", "s3"},
                                                            {".", "s4"},
                                                            {"", "s5"},
                                                            {"env-1/api", "s6"},
                                                            {"env-1/", "s7"}});
  EXPECT_TRUE(
      log.Contains("[SPIRE] Failed to create entry spiffe://example.org/web on "
                   "spiffe://example.org/spire/agent/http_challenge/10.0.0.1.aaaa: "
                   "similar entry already exists"))
      << log.Joined();
  EXPECT_EQ(log.CountContaining("[SPIRE] Skipping entry "), 26u) << log.Joined();
  EXPECT_EQ(server_.create_calls(), 2);
  // Both creations that were sent were refused, so nothing is stored.
  EXPECT_TRUE(server_.Entries().empty());
}

TEST_F(SpireTest, ObsoleteSidecarEntriesAreDeletedAcrossPagesAndOthersAreNeverTouched) {
  const std::string kept =
      server_.AddEntry(MakeEntry("/a", kParentA, {ServiceSelector("live"), kSidecar}));
  // The sidecar selector stands first here, which shows that the order of the selectors does not
  // matter.
  const std::string gone =
      server_.AddEntry(MakeEntry("/b", kParentA, {kSidecar, ServiceSelector("gone")}));
  // Names a vanished service but has no sidecar selector, so it does not belong to this module and
  // must stay.
  server_.AddEntry(MakeEntry("/c", kParentA, {ServiceSelector("gone")}));
  server_.AddEntry(MakeEntry("/d", kParentA, {ServiceSelector(""), kSidecar}));
  server_.AddEntry(MakeEntry("/e", kParentB, {ServiceSelector("live"), kSidecar}));
  // The last service selector counts.
  const std::string last = server_.AddEntry(
      MakeEntry("/f", kParentB, {ServiceSelector("live"), kSidecar, ServiceSelector("gone2")}));
  test_support::LogCapture log;
  ASSERT_TRUE(client().DeleteObsoleteEntries({"live"}));
  std::vector<std::string> left;
  for (const auto& entry : server_.Entries()) left.push_back(entry.spiffe_id().path());
  // Only "/b" and "/f" are gone. "/f" names the live service first, but its last service selector,
  // "gone2", decides.
  EXPECT_EQ(left, (std::vector<std::string>{"/a", "/c", "/d", "/e"}));
  EXPECT_TRUE(log.Contains("[SPIRE] Marking entry for deletion: " + gone +
                           " (service UUID: gone no longer exists)"));
  EXPECT_TRUE(log.Contains("[SPIRE] Deleted obsolete entry " + last)) << log.Joined();
  // Both ids travel in one batch.
  EXPECT_EQ(server_.delete_calls(), 1);

  ASSERT_TRUE(client().DeleteObsoleteEntries({"live"}));
  EXPECT_TRUE(log.Contains("[SPIRE] No obsolete entries to delete"));
  // The second run finds nothing obsolete and sends no delete call, so the count is still one.
  EXPECT_EQ(server_.delete_calls(), 1);
  (void)kept;
}

// The first answer names the token "2" and so does the second, which ends the list with an error
// after two calls.
TEST_F(SpireTest, AServerThatNamesAPageAgainFailsTheListInsteadOfHoldingItForEver) {
  for (const char* path : {"/a", "/b", "/c"}) {
    server_.AddEntry(MakeEntry(path, kParentA, {ServiceSelector("gone"), kSidecar}));
  }
  server_.SetPageInALoop(true);
  // Written by the thread and polled by the test, hence atomic. The plain result beside it is read
  // only after the join.
  std::atomic<bool> ended = false;
  Result<> deleted;
  std::thread run([&] {
    deleted = client().DeleteObsoleteEntries({});
    ended = true;
  });
  // A list that keeps reading is let out of the loop, so that it fails the test, not hangs it.
  EXPECT_TRUE(test_support::WaitUntil([&] { return ended || server_.list_calls() > 2; }));
  server_.SetPageInALoop(false);
  // The join must come before the result is read; it also keeps the thread from outliving the
  // locals it captures by reference.
  run.join();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "failed to list entries: the server named the page token \"2\" a second time");
  EXPECT_EQ(server_.list_calls(), 2);
  // A list that failed halfway must not lead to deletions.
  EXPECT_EQ(server_.delete_calls(), 0);
}

TEST_F(SpireTest, AHungServerEndsEveryCallAtItsDeadline) {
  // A short limit keeps the test quick, since the calls below wait until it runs out.
  call_timeout_ = std::chrono::milliseconds(300);
  server_.SetHang(true);
  auto deleted = client().DeleteObsoleteEntries({});
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().message().starts_with(
      "failed to list entries: rpc error: code = DeadlineExceeded desc = "))
      << deleted.error().message();

  test_support::LogCapture log;
  client().CreateEntry({"10.0.0.1.aaaa"}, {{"web", "s1"}});
  EXPECT_TRUE(
      log.Contains("[SPIRE] Failed to check if entry exists for spiffe://example.org/web: "
                   "failed to list entries: rpc error: code = DeadlineExceeded"))
      << log.Joined();
  // The returned error is a fixed text; the cause, here the deadline, is found in the log.
  EXPECT_EQ(client().WriteTrustBundle().error().message(), "Cannot get spire trust bundle");
  EXPECT_TRUE(
      log.Contains("[SPIRE] Failed to get server trust bundle: rpc error: code = "
                   "DeadlineExceeded"));
}

// Building the client succeeds without a server, as a channel is made without contact. The failure
// shows at each call: two hosts and one id give two log lines.
TEST_F(SpireTest, AnUnreachableServerGivesOneLogLinePerPairAndAListError) {
  Settings settings;
  settings.SpireTrustDomain = kDomain;
  settings.SpireServerAddress = "unix://" + (dir_ / "no-server.sock").string();
  Client unreachable(settings, Options{(dir_ / "info.yml").string()});
  test_support::LogCapture log;
  unreachable.CreateEntry({"10.0.0.1.aaaa", "10.0.0.2.bbbb"}, {{"web", "s1"}});
  EXPECT_EQ(log.CountContaining("[SPIRE] Failed to check if entry exists for "
                                "spiffe://example.org/web: failed to list entries: rpc error: "
                                "code = Unavailable desc = "),
            2u)
      << log.Joined();
  // Unlike creation, removal hands the connection failure back to its caller.
  auto deleted = unreachable.DeleteObsoleteEntries({});
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().message().starts_with(
      "failed to list entries: rpc error: code = Unavailable desc = "));
}

}  // namespace
}  // namespace kestovan::spire::testing
