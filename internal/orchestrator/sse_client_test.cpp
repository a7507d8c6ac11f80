/*
 * Runs SSEClient against a fake orchestrator and checks what it delivers, logs and sends. A
 * Subscription listens on its own thread; its handler and the log sink store events and lines
 * under one mutex and wake the test, which pushes stream data, waits for a count or a log line,
 * then compares copies. The URL, the identity values, the token and the sink live outside the
 * fixture, so SetUp resets all but the sink, which each new Subscription takes over.
 */
#include "internal/orchestrator/sse_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/base/log.hpp"
#include "internal/orchestrator/identity.hpp"
#include "internal/orchestrator/url.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::orchestrator {
namespace {

using namespace std::chrono_literals;
using fake::FakeOrchestrator;
using fake::Reply;

struct Event {
  std::string payload;
  bool first;
  bool operator==(const Event&) const = default;
};

// Runs one subscription on its own thread and collects what it delivers and logs. Its
// handler throws, after recording it, each payload equal to `throw_on`.
class Subscription {
 public:
  Subscription(std::string path, SSEClient client = {.TimeoutSeconds = 10s, .SleepSeconds = 20ms},
               std::optional<std::string> throw_on = std::nullopt) {
    // Installed before the thread starts, so that the listener's first line is caught;
    // DeliversDataLinesOnly relies on finding it at the front.
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
      changed_.notify_all();
    });
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, client, path, throw_on] {
      client.ListenWithContext(ctx, path, [this, throw_on](const std::string& payload, bool first) {
        std::lock_guard lock(mu_);
        events_.push_back({payload, first});
        changed_.notify_all();
        // The event is recorded and announced before the throw, so a test can wait for a payload
        // that fails. An unset throw_on equals no payload, not even an empty one.
        if (payload == throw_on) throw std::runtime_error("cannot handle " + payload);
      });
      std::lock_guard lock(mu_);
      returned_ = true;
      changed_.notify_all();
    });
  }
  // The thread is joined before the sink is removed and before any member goes away, because both
  // the sink and the handler use this object.
  ~Subscription() {
    Stop();
    log::SetSinkForTesting(nullptr);
  }
  // Cancels and waits for the listener to return, after which no more events are added. A second
  // call, as from the destructor after an explicit Stop, finds nothing to join.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool WaitForEvents(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  bool WaitForLog(std::string_view line, size_t times = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return Count(line) >= times; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  // The caller must hold mu_; WaitForLog's predicate runs with it locked, and locking it here
  // again would deadlock.
  size_t Count(std::string_view line) const { return std::count(logs_.begin(), logs_.end(), line); }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> logs_;
  bool returned_ = false;
  Context::CancelFunc cancel_;
  std::thread thread_;
};

fake::StreamOptions Options(size_t close_after, std::vector<std::string> on_connect = {}) {
  fake::StreamOptions options;
  options.close_after = close_after;
  options.on_connect = std::move(on_connect);
  return options;
}

class SSEClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeOrchestrator::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    fake_ = std::move(*started);
    SetOrchestratorUrl(fake_->Url());
    SetEnvironmentGroupUuid("");
    SetInstanceUuid("");
    SetSignature("");
    SetJWT("");
  }
  std::unique_ptr<FakeOrchestrator> fake_;
};

TEST_F(SSEClientTest, DeliversDataLinesOnly) {
  fake::Stream stream = fake_->AddStream("/services/subscribe");
  Subscription sub("services/subscribe");
  stream.Push("data: {\"a\":1}\r\n");
  // None of these lines counts: the first lacks the blank after the colon, and the rest do not
  // begin with "data: ".
  stream.Push("data:{\"no\":\"blank\"}\n: a comment\nevent: update\nid: 7\n\n");
  // An empty payload is still an event, so the five expected are this one, the CRLF line, the two
  // from one push and the one put together from two pushes.
  stream.Push("data: \n");
  stream.Push("data: two\ndata: lines\n");
  stream.Push("data: split ");
  stream.Push("across pieces\n");
  ASSERT_TRUE(sub.WaitForEvents(5));
  EXPECT_EQ(sub.Events(), (std::vector<Event>{{"{\"a\":1}", true},
                                              {"", false},
                                              {"two", false},
                                              {"lines", false},
                                              {"split across pieces", false}}));
  EXPECT_EQ(sub.Logs().front(),
            fmt::format("Connecting to SSE endpoint: {}/services/subscribe", fake_->Url()));
}

TEST_F(SSEClientTest, ReconnectsAfterEveryEndAndFlagsOnlyTheFirstEvent) {
  fake::Stream stream = fake_->AddStream("/services/subscribe", Options(1));
  // The first attempt is refused, the second carries "one" and the third "two", hence at least
  // three connections below.
  stream.Refuse(Reply::Status("503 Service Unavailable"), 1);
  Subscription sub("/services/subscribe");  // a leading "/" gives the same URL
  ASSERT_TRUE(sub.WaitForLog("Non-OK HTTP status: 503 Service Unavailable. Retrying in 10s..."));
  stream.Push("data: one\n");
  ASSERT_TRUE(sub.WaitForEvents(1));
  ASSERT_TRUE(sub.WaitForLog("SSE connection closed. Reconnecting in 10s..."));
  stream.Push("data: two\n");
  ASSERT_TRUE(sub.WaitForEvents(2));
  EXPECT_EQ(sub.Events(), (std::vector<Event>{{"one", true}, {"two", false}}));
  EXPECT_GE(stream.Connections(), 3u);
  for (const auto& request : fake_->Requests()) {
    EXPECT_EQ(request.target, "/services/subscribe");
  }
}

TEST_F(SSEClientTest, AThrowingHandlerEndsTheConnectionNotTheSubscription) {
  fake::Stream stream = fake_->AddStream("/x");
  Subscription sub("x", {.TimeoutSeconds = 10s, .SleepSeconds = 20ms}, "bad");
  // Both lines go out in one push, so the second may already be with the client when the handler
  // throws; it must be dropped and not handed over after the reconnection.
  stream.Push("data: bad\ndata: lost with the connection\n");
  ASSERT_TRUE(sub.WaitForLog("SSE event handler failed: cannot handle bad"));
  // Waiting for the new connection keeps "next" from going to the one that is being closed.
  ASSERT_TRUE(stream.WaitForConnections(2));
  stream.Push("data: next\n");
  ASSERT_TRUE(sub.WaitForEvents(2));
  // A payload whose handler threw has still used up the first-event flag.
  EXPECT_EQ(sub.Events(), (std::vector<Event>{{"bad", true}, {"next", false}}));
  EXPECT_FALSE(sub.Returned());
}

TEST_F(SSEClientTest, LongAndCutLinesAreNotDelivered) {
  fake::Stream stream = fake_->AddStream("/services/subscribe");
  Subscription sub("services/subscribe");
  stream.Push("data: " + std::string(2 * 1024 * 1024, 'x') + "\n");
  ASSERT_TRUE(sub.WaitForLog("Error reading SSE stream: line longer than 1048576 bytes"));
  ASSERT_TRUE(stream.WaitForConnections(2));
  stream.Push("data: partial");
  ASSERT_TRUE(stream.WaitUntilDrained());
  stream.Close(/*clean=*/false);
  ASSERT_TRUE(stream.WaitForConnections(3));
  // A line just under the limit passes.
  const std::string big(1024 * 1024 - 8, 'y');
  // 1048568 bytes of payload, 6 of prefix and the newline make 1048575, one below the limit.
  stream.Push("data: " + big + "\n");
  ASSERT_TRUE(sub.WaitForEvents(1));
  std::vector<Event> events = sub.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, big);
  EXPECT_TRUE(events[0].first);
  size_t read_errors = 0;
  for (const auto& line : sub.Logs()) read_errors += line.starts_with("Error reading SSE stream: ");
  EXPECT_EQ(read_errors, 2u);
}

TEST_F(SSEClientTest, LastLineAtACleanEndIsDelivered) {
  // The line has no newline, and each connection sends it again, so two connections give two
  // events and only the first is flagged.
  fake::Stream stream = fake_->AddStream("/x", Options(1, {"data: last"}));
  Subscription sub("x");
  ASSERT_TRUE(sub.WaitForEvents(2));
  EXPECT_EQ(sub.Events()[0], (Event{"last", true}));
  EXPECT_EQ(sub.Events()[1], (Event{"last", false}));
}

TEST_F(SSEClientTest, ConnectionLifeEndsQuietly) {
  fake::Stream stream = fake_->AddStream("/x");
  Subscription sub("x", {.TimeoutSeconds = 200ms, .SleepSeconds = 10ms});
  // A third connection needs two full lives and two pauses, about 2 x (200 + 10) = 420 ms, so the
  // logs read below cover at least two expiries.
  ASSERT_TRUE(stream.WaitForConnections(3));
  for (const auto& line : sub.Logs()) {
    EXPECT_FALSE(line.starts_with("Error reading SSE stream")) << line;
    EXPECT_FALSE(line.starts_with("Failed to connect")) << line;
  }
}

TEST_F(SSEClientTest, HeadersOnlyWhenNotEmpty) {
  fake::Stream stream = fake_->AddStream("/x", Options(0));
  {
    Subscription sub("x");
    ASSERT_TRUE(stream.WaitForConnections(1));
  }
  SetEnvironmentGroupUuid("group");
  SetInstanceUuid("instance");
  SetSignature("sig");
  SetJWT("token-1");
  {
    Subscription sub("x");
    ASSERT_TRUE(stream.WaitForConnections(2));
    SetJWT("token-2");  // read anew at each attempt
    // The next connection may have started before the change; the one after cannot have.
    ASSERT_TRUE(stream.WaitForConnections(stream.Connections() + 2));
  }
  auto requests = fake_->Requests();
  std::vector<std::string> names;
  for (const auto& header : requests[0].headers) names.push_back(header.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host"}));
  EXPECT_EQ(requests[1].Get("X-Environment-Group-Uuid"), "group");
  EXPECT_EQ(requests[1].Get("X-Instance-Uuid"), "instance");
  EXPECT_EQ(requests[1].Get("X-Signature"), "sig");
  EXPECT_EQ(requests[1].Get("X-Jwt-Token"), "token-1");
  // With 2 connections at the change the wait runs until 4: the third may still have read token-1,
  // the fourth must have read token-2.
  EXPECT_EQ(requests.back().Get("X-Jwt-Token"), "token-2");
  EXPECT_FALSE(requests[1].Has("Accept"));
  EXPECT_FALSE(requests[1].Has("User-Agent"));
  SetJWT("");
}

TEST_F(SSEClientTest, CancellationEndsTheSubscription) {
  // During a pause (the server is gone, so every attempt fails and pauses for an hour).
  SetOrchestratorUrl("http://127.0.0.1:1");
  // Stop joins the thread, so it would hang for an hour if cancellation did not interrupt the
  // pause.
  Subscription paused("x", {.TimeoutSeconds = 10s, .SleepSeconds = 3600s});
  ASSERT_TRUE(paused.WaitForLog("Connecting to SSE endpoint: http://127.0.0.1:1/x"));
  paused.Stop();
  EXPECT_TRUE(paused.Returned());
  auto logs = paused.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("Failed to connect to SSE endpoint: ")) << logs.back();

  // While waiting for data: a first event shows the response is being read (the request
  // reaching the fake does not: the client may still be waiting for the response headers).
  SetOrchestratorUrl(fake_->Url());
  fake::Stream stream = fake_->AddStream("/x");
  Subscription waiting("x");
  ASSERT_TRUE(stream.WaitForConnections(1));
  stream.Push("data: first\n");
  ASSERT_TRUE(waiting.WaitForEvents(1));
  waiting.Stop();
  // Cancelling during a read is logged like an ordinary close, with no read error after it.
  EXPECT_EQ(waiting.Logs().back(), "SSE connection closed. Reconnecting in 10s...");

  // Already ended before the call.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  // Called on the test's own thread, so a client that did not notice the ended context would block
  // here. The single expected line shows that no connection was attempted.
  SSEClient{}.ListenWithContext(ended, "x", [](const std::string&, bool) {});
  log::SetSinkForTesting(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"SSE client stopped: context canceled"});
}

// Parameters sort by full name, and "-" (0x2D) comes before "]" (0x5D), so "a-b" precedes "a"
// although the keys sort the other way round. Brackets and "&" are percent-escaped and a blank
// becomes "+".
TEST(StreamUrlTest, EnvironmentListAndLoadBalancerPaths) {
  struct Case {
    std::map<std::string, std::string> filters;
    std::string path;
  } cases[] = {
      {{}, "environments/list/subscribe"},
      {{{"zone", "europe"}, {"plan", "premium"}},
       "environments/list/subscribe?filter%5Bplan%5D=premium&filter%5Bzone%5D=europe"},
      {{{"a", "x"}, {"a-b", "y"}}, "environments/list/subscribe?filter%5Ba-b%5D=y&filter%5Ba%5D=x"},
      {{{"k", "two words & more"}}, "environments/list/subscribe?filter%5Bk%5D=two+words+%26+more"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetEnvironmentListListenUrl(c.filters), c.path);
  EXPECT_EQ(GetLbInstanceListenUrl("6f1c-22", "a7e0-11"),
            "load-balancers/subscribe?environmentGroupUuid=6f1c-22&instanceUuid=a7e0-11");
  EXPECT_EQ(GetLbInstanceListenUrl("a&b", "c d"),
            "load-balancers/subscribe?environmentGroupUuid=a%26b&instanceUuid=c+d");
}

}  // namespace
}  // namespace kestovan::orchestrator
