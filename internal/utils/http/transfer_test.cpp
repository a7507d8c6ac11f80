// The connection handling of the client as a whole, against the fake orchestrator, which counts
// the connections it accepts and records every request as it came.
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/base/base64.hpp"
#include "internal/utils/http/http.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::http {
namespace {

std::unique_ptr<fake::FakeOrchestrator> StartFake() {
  auto started = fake::FakeOrchestrator::Start();
  EXPECT_TRUE(started.has_value()) << started.error().message();
  return started ? std::move(*started) : nullptr;
}

// A server that closes a kept connection when the next request comes costs that request nothing:
// it goes once more on a new connection. A new connection that fails is not tried again.
TEST(TransferTest, ARequestOnAKeptConnectionThatTheServerDropsGoesAgainOnANewOne) {
  auto fake = StartFake();
  ASSERT_NE(fake, nullptr);
  fake->Route("GET", "/flaky",
              {fake::Reply::Text("first"), fake::Reply::Drop(), fake::Reply::Text("again")});
  for (const char* expected : {"first", "again"}) {
    auto response = Do(Context::Background(), {.url = fake->Url() + "/flaky"});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, expected);
  }
  EXPECT_EQ(fake->RequestCount(), 3u);
  EXPECT_EQ(fake->TcpConnections(), 2u);

  fake->Route("GET", "/dropped", fake::Reply::Drop());
  auto dropped = Do(Context::Background(), {.url = fake->Url() + "/dropped"});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(),
            fmt::format("Get \"{}/dropped\": the server closed the connection without answering",
                        fake->Url()));
  EXPECT_EQ(fake->RequestCount(), 5u) << "the kept connection, then one new connection";
}

// A callback that throws ends the call with its exception, and the connection it was reading is
// closed rather than kept half read.
TEST(TransferTest, ACallbackThatThrowsLeavesNoConnectionBehind) {
  auto fake = StartFake();
  ASSERT_NE(fake, nullptr);
  fake->Route("GET", "/body", fake::Reply::Text(std::string(100000, 'x')));
  StreamCallbacks throwing{
      .on_body = [](std::string_view) -> bool { throw std::runtime_error("handler failed"); }};
  EXPECT_THROW(DoStreaming(Context::Background(), {.url = fake->Url() + "/body"}, throwing),
               std::runtime_error);
  auto response = Do(Context::Background(), {.url = fake->Url() + "/body"});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body.size(), 100000u);
  EXPECT_EQ(fake->TcpConnections(), 2u);
}

// User information in a URL is sent as Basic authorisation, decoded, and shown nowhere.
TEST(TransferTest, CredentialsOfTheUrlGoOnlyIntoTheAuthorization) {
  auto fake = StartFake();
  ASSERT_NE(fake, nullptr);
  fake->Route("GET", "/who", fake::Reply::Status("204 No Content"));
  const std::string authority = fmt::format("127.0.0.1:{}", fake->Port());
  auto response =
      Do(Context::Background(), {.url = "http://us%3Aer:p%40ss@" + authority + "/who?x=1"});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  const fake::Request seen = fake->Requests().at(0);
  EXPECT_EQ(seen.target, "/who?x=1");
  EXPECT_EQ(seen.Get("Host"), authority);
  EXPECT_EQ(seen.Get("Authorization"), "Basic " + base64::EncodeStd("us:er:p@ss"));

  fake->Stop();
  auto failed =
      Do(Context::Background(), {.url = "http://user:hunter2@" + authority + "/who?token=t"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("Get \"http://" + authority + "/who\": "))
      << failed.error().message();
  for (const char* secret : {"user", "hunter2", "token"}) {
    EXPECT_EQ(failed.error().message().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kestovan::http
