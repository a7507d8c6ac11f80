#include "internal/certbot/resolver.hpp"

#include <gtest/gtest.h>

#include "tests/support/acme_peers/acme_peers.hpp"

namespace kestovan::certbot {
namespace {

using test_support::Acme;

TEST(ResolverTest, TxtCnameAndTheirAbsenceAtTheTestDnsServer) {
  KESTOVAN_REQUIRE_ACME();
  const Resolver resolver(Acme().dnsServer);
  const std::string name = test_support::UniqueDomain();
  ASSERT_TRUE(test_support::SetTxt(name + ".", "v1"));
  ASSERT_TRUE(test_support::SetTxt(name + ".", "v2"));
  auto txt = resolver.LookupTXT(name);
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(*txt, (std::vector<std::string>{"v1", "v2"}));
  ASSERT_TRUE(test_support::ClearTxt(name + "."));

  ASSERT_TRUE(test_support::SetCname(name + ".", "lb." + name + "."));
  auto cname = resolver.LookupCNAME(name);
  ASSERT_TRUE(cname) << cname.error().message();
  EXPECT_EQ(*cname, "lb." + name + ".");
  ASSERT_TRUE(test_support::ClearCname(name + "."));

  auto none = resolver.LookupCNAME("other." + name);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("lookup other." + name + ": ", 0), 0u)
      << none.error().message();
}

TEST(ResolverTest, AMalformedServerFailsNamingIt) {
  for (const std::string server : {"127.0.0.1", "localhost:53", "127.0.0.1:0", "127.0.0.1:x"}) {
    auto txt = Resolver(server).LookupTXT("example.test");
    ASSERT_FALSE(txt) << server;
    EXPECT_NE(txt.error().message().find("\"" + server + "\""), std::string::npos)
        << txt.error().message();
  }
}

}  // namespace
}  // namespace kestovan::certbot
