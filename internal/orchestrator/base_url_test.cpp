#include "internal/orchestrator/base_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestovan::orchestrator {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CheckOrchestratorUrlTest, OnlySchemeHostAndPort) {
  for (std::string_view url :
       {"http://orchestrator", "https://orchestrator.example:8443", "http://127.0.0.1:1",
        "http://[::1]:8080", "https://[fe80::1]", "http://my_host-2.internal:65535"}) {
    EXPECT_TRUE(CheckOrchestratorUrl(url).has_value()) << url;
  }
  struct Case {
    std::string_view url, why;
  };
  const Case refused[] = {
      {"orchestrator:8080", "the scheme must be http or https"},
      {"", "the scheme must be http or https"},
      {"ftp://orchestrator", "the scheme must be http or https"},
      {"HTTP://orchestrator", "the scheme must be http or https"},
      {"http://user:PASSWORD@orchestrator", "user information (user:password@) is not allowed"},
      {"http://user@orchestrator:80/", "user information (user:password@) is not allowed"},
      {"http://orchestrator/", "a path, query or fragment is not allowed"},
      {"http://orchestrator/api", "a path, query or fragment is not allowed"},
      {"http://orchestrator?x=1", "a path, query or fragment is not allowed"},
      {"http://orchestrator#top", "a path, query or fragment is not allowed"},
      {"http://", "the host is missing or not a valid host name"},
      {"http://:8080", "the host is missing or not a valid host name"},
      {"http://[]:80", "the host is missing or not a valid host name"},
      {"http://bad host", "the host is missing or not a valid host name"},
      {"http://[::1]x", "the host is missing or not a valid host name"},
      {"http://orchestrator:", "the port must be a number from 1 to 65535"},
      {"http://orchestrator:0", "the port must be a number from 1 to 65535"},
      {"http://orchestrator:65536", "the port must be a number from 1 to 65535"},
      {"http://orchestrator:+80", "the port must be a number from 1 to 65535"},
      {"http://orchestrator:80x", "the port must be a number from 1 to 65535"},
  };
  for (const Case& c : refused) {
    auto checked = CheckOrchestratorUrl(c.url);
    ASSERT_FALSE(checked.has_value()) << c.url;
    EXPECT_THAT(checked.error().message(), HasSubstr(c.why)) << c.url;
    EXPECT_THAT(checked.error().message(), Not(HasSubstr("PASSWORD")));
  }
}

}  // namespace
}  // namespace kestovan::orchestrator
