#include "internal/api/api.hpp"

#include <gtest/gtest.h>

#include "internal/base/log.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::api {
namespace {

using fake::Reply;

TEST(GetKestovanPublicIpsTest, Answers) {
  auto fake = fake::FakeOrchestrator::Start();
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  struct Case {
    Reply reply;
    std::vector<std::string> ips;
    std::string error;  // empty: success
    std::string log;
  } cases[] = {
      {Reply::Json(R"({"ips":["203.0.113.7","198.51.100.2"]})"),
       {"203.0.113.7", "198.51.100.2"},
       "",
       ""},
      {Reply::Json(R"({"IPS":[]})"), {}, "", ""},
      {Reply::Json("{}", "500 Internal Server Error"),
       {},
       "failed to get kestovan public ips: 500",
       "[API] Failed to get kestovan public ips: 500"},
      {Reply::Json(R"({"ips":"203.0.113.7"})"),
       {},
       "json: cannot decode",
       "[API] Failed to decode response: json: cannot decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    (*fake)->Route("GET", "/v1/config/publicIps", c.reply);
    std::vector<std::string> lines;
    log::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    auto ips = GetKestovanPublicIps((*fake)->Url());
    log::SetSinkForTesting(nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(ips.has_value()) << ips.error().message();
      EXPECT_EQ(*ips, c.ips);
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_FALSE(ips.has_value());
      EXPECT_TRUE(ips.error().message().starts_with(c.error)) << ips.error().message();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.log)) << lines[0];
    }
  }
  const fake::Request request = (*fake)->Requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/config/publicIps");
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.name);
  EXPECT_EQ(names, std::vector<std::string>{"Host"});
}

TEST(GetKestovanPublicIpsTest, TransportFailureIsLogged) {
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  auto ips = GetKestovanPublicIps("http://127.0.0.1:1");
  log::SetSinkForTesting(nullptr);
  ASSERT_FALSE(ips.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "[API] Failed to do request: Get \"http://127.0.0.1:1/v1/config/publicIps\": "))
      << lines[0];
}

}  // namespace
}  // namespace kestovan::api
