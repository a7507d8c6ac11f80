#include "internal/utils/grpcclient/unary_call.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/spire/proto/types.pb.h"
#include "tests/support/fake_spire/fake_spire_server.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::grpcclient {
namespace {

using namespace std::chrono_literals;

constexpr char kGetBundle[] = "/spire.api.server.bundle.v1.Bundle/GetBundle";

class UnaryCallTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  fake_spire::FakeSpireServer server_{(dir_.path() / "api.sock").string(), 10};

  Channel Connect(const std::string& target) {
    auto channel = Channel::Parse(target);
    EXPECT_TRUE(channel) << channel.error().message();
    return *channel;
  }
};

TEST_F(UnaryCallTest, AnswersWithTheServersMessage) {
  server_.SetBundle({"first", std::string("sec\0nd", 6)});
  for (const std::string& target :
       {server_.target(), "unix:" + (dir_.path() / "api.sock").string()}) {
    auto answer = Connect(target).UnaryCall(kGetBundle, "", 5s);
    ASSERT_TRUE(answer) << answer.error().message();
    ::spire::api::types::Bundle bundle;
    ASSERT_TRUE(bundle.ParseFromString(*answer));
    ASSERT_EQ(bundle.x509_authorities_size(), 2);
    EXPECT_EQ(bundle.x509_authorities(1).asn1(), std::string("sec\0nd", 6));
  }
}

TEST_F(UnaryCallTest, FailuresComeBackAsRpcErrors) {
  auto unknown =
      Connect(server_.target()).UnaryCall("/spire.api.server.bundle.v1.Bundle/Nope", "", 5s);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("rpc error: code = Unimplemented desc = "))
      << unknown.error().message();

  // A server that answers before it has read the whole request (here one larger than the
  // stream's first flow-control window) then resets the stream: the answer it gave is the
  // outcome, not the reset.
  const std::string large(1u << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    auto early =
        Connect(server_.target()).UnaryCall("/spire.api.server.bundle.v1.Bundle/Nope", large, 5s);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().message().starts_with("rpc error: code = Unimplemented desc = "))
        << early.error().message();
  }

  auto unreachable =
      Connect("unix://" + (dir_.path() / "none.sock").string()).UnaryCall(kGetBundle, "", 5s);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "rpc error: code = Unavailable desc = connection error: "))
      << unreachable.error().message();

  server_.SetHang(true);
  const auto started = std::chrono::steady_clock::now();
  auto late = Connect(server_.target()).UnaryCall(kGetBundle, "", 300ms);
  ASSERT_FALSE(late);
  // Whichever ends the call first, our own deadline or the server's copy of it (the call
  // carries it), it ends as a deadline.
  EXPECT_TRUE(late.error().message().starts_with("rpc error: code = DeadlineExceeded desc = "))
      << late.error().message();
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ChannelTest, ParsesTargets) {
  for (const char* target :
       {"unix:///run/api.sock", "unix:api.sock", "dns:///spire:8081", "spire.example.org:443"}) {
    EXPECT_TRUE(Channel::Parse(target)) << target;
  }
  for (const char* target : {"", "unix:", "unix://", "dns:///", "host/path:1"}) {
    EXPECT_FALSE(Channel::Parse(target)) << target;
  }
}

}  // namespace
}  // namespace kestovan::grpcclient
