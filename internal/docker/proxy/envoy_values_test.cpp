/*
 * Exercises the value checks with tables of sample texts, each paired with whether it must pass.
 * ExpectAll runs a table through a lambda that fixes the field name and looks only at acceptance,
 * while separate expectations pin the exact wording of some messages. Many refused samples are a
 * valid value with a tail, such as a line feed and more configuration text, which a check that
 * stops after the first good part would let through.
 */
#include "internal/docker/proxy/envoy_values.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestovan::docker {
namespace {

struct Case {
  std::string value;
  bool ok;
};

// The sample is streamed into the failure message, since EXPECT_EQ alone would show only the two
// booleans. A failing sample does not stop the rest of the table.
void ExpectAll(const std::function<Result<void>(std::string_view)>& check,
               const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.value).has_value(), c.ok) << '"' << c.value << '"';
  }
}

TEST(EnvoyValuesTest, MeshNames) {
  ExpectAll([](std::string_view v) { return CheckMeshName("service id", v); },
            {{"web", true},
             {"Web_1.api-v2", true},
             {"", false},
             {"a b", false},
             {"a\nb", false},
             {"a\"b", false},
             {"a/b", false},
             {"a:b", false}});
  EXPECT_TRUE(CheckOptionalMeshName("environment uuid", "").has_value());
  // The line feed must come out as a backslash and an n, which keeps the message on one line.
  EXPECT_EQ(CheckMeshName("service id", "x\ny").error().message(), "invalid service id \"x\\ny\"");
}

// The rule for dots applies to a whole segment: "..x" and "y." pass, while a segment that is
// exactly "." or ".." is refused wherever it stands.
TEST(EnvoyValuesTest, MeshPaths) {
  ExpectAll([](std::string_view v) { return CheckMeshPath("allowed service id", v); },
            {{"web", true},
             {"env-1/web", true},
             {"env-1/jobs/v2", true},
             {"..x/y.", true},
             {"", false},
             {"/web", false},
             {"web/", false},
             {"a//b", false},
             {"./web", false},
             {"env/../web", false},
             {"env/..", false},
             {"env 1/web", false},
             {"env/web\n- x", false},
             {"env/web\"", false}});
}

// Display names are free text: only what is not UTF-8 or is a control character is refused,
// with the reason.
TEST(EnvoyValuesTest, DisplayNames) {
  // The samples sit on the edges of the rule: U+0085, bytes c2 85, is a C1 control, while U+00A0,
  // bytes c2 a0, is the first code point past that range and passes. c0 af is an overlong slash,
  // ed a0 80 a surrogate, and e6 9d lacks its third byte. The NUL sample states its length 3, as
  // the literal alone would end at "a".
  ExpectAll([](std::string_view v) { return CheckDisplayName("service name", v); },
            {{"My App", true},
             {"say \"hi\" \\ {{ x }} #", true},
             {"Caf\u00e9 \u6771\u4eac \U0001F600", true},
             {"\u00a0nbsp", true},
             {"", false},
             {"a\nb", false},
             {"a\rb", false},
             {std::string("a\0b", 3), false},
             {"del\x7f", false},
             {"nel\xc2\x85", false},
             {"bad\xff", false},
             {"cut\xe6\x9d", false},
             {"overlong\xc0\xaf", false},
             {"surrogate\xed\xa0\x80", false}});
  EXPECT_EQ(CheckDisplayName("service name", "a\x01").error().message(),
            "invalid service name \"a\\x01\": a control character");
  EXPECT_EQ(CheckDisplayName("service name", "a\xff").error().message(),
            "invalid service name \"a\\xff\": not UTF-8");
}

TEST(EnvoyValuesTest, ProtocolsAndPorts) {
  EXPECT_TRUE(CheckMeshProtocol("protocol", "tcp", false).has_value());
  EXPECT_TRUE(CheckMeshProtocol("protocol", "udp", false).has_value());
  EXPECT_FALSE(CheckMeshProtocol("protocol", "", false).has_value());
  EXPECT_TRUE(CheckMeshProtocol("protocol", "", true).has_value());
  EXPECT_FALSE(CheckMeshProtocol("protocol", "TCP", true).has_value());
  EXPECT_FALSE(CheckMeshProtocol("protocol", "tcp\n", true).has_value());
  // 1 and 65535 are the ends of the range; 0 and 65536 are their nearest refused neighbours.
  for (int64_t port : {1, 80, 65535}) EXPECT_TRUE(CheckPort("port", port).has_value()) << port;
  for (int64_t port : {0, -1, 65536}) EXPECT_FALSE(CheckPort("port", port).has_value()) << port;
  EXPECT_EQ(CheckPort("local port", 0).error().message(), "invalid local port 0");
}

TEST(EnvoyValuesTest, Addresses) {
  // The length 13 counts the 8 address characters, the NUL, the line feed and "- x", so the text
  // after the NUL reaches the check. A parser working on C strings would see only a good address.
  ExpectAll([](std::string_view v) { return CheckIpAddress("address", v); },
            {{"10.0.0.1", true},
             {"fd00::1", true},
             {"10.0.0", false},
             {"10.0.0.1 ", false},
             {"10.0.0.1\n", false},
             {std::string("10.0.0.1\0\n- x", 13), false},
             {"host", false},
             {"", false}});
  // A host is an address or a DNS host name, each checked as such (ipaddr::IsHost).
  ExpectAll([](std::string_view v) { return CheckHost("address", v); },
            {{"10.0.0.1", true},
             {"fd00::1", true},
             {"server.group.internal", true},
             {"10.0.0.300", false},
             {"host_name", false},
             {"server.internal\n- x", false},
             {"", false}});
}

TEST(EnvoyValuesTest, DomainNames) {
  // A DNS label may have 63 characters, so the last two samples straddle the limit.
  ExpectAll([](std::string_view v) { return CheckDomainName("domain", v); },
            {{"example.com", true},
             {"*.apps.example.com", true},
             {"a-b.c1.io", true},
             {"localhost", true},
             {"", false},
             {"*.", false},
             {"*", false},
             {"a.*.com", false},
             {"../../etc/x", false},
             {"-a.com", false},
             {"a-.com", false},
             {"a..com", false},
             {"example.com.", false},
             {"exa mple.com", false},
             {"example.com\n  bind :1", false},
             {std::string(64, 'a') + ".com", false},
             {std::string(63, 'a') + ".com", true}});
}

TEST(EnvoyValuesTest, IpRanges) {
  // 32 and 128 are the longest prefixes of the two address families, hence the refused /33 and
  // /129. The length 30 carries its sample past the NUL.
  ExpectAll([](std::string_view v) { return CheckIpRanges("allowed ranges", v); },
            {{"10.0.0.0/8", true},
             {"1.2.3.4", true},
             {"10.0.0.0/8,192.168.1.0/24", true},
             {"10.0.0.0/8, 192.168.1.0/24", true},
             {"fd00::/8,1.2.3.4/32", true},
             {"10.0.0.0/33", false},
             {"fd00::/129", false},
             {"10.0.0.0/", false},
             {"10.0.0.0/8,", false},
             {"", false},
             {"10.0.0.0/8\n  deny all", false},
             {std::string("10.0.0.0/8,1.2.3.4\0\n  deny all", 30), false},
             {"10.0.0.0/8;", false},
             {"all", false}});
}

TEST(EnvoyValuesTest, UrlPrefixes) {
  ExpectAll([](std::string_view v) { return CheckUrlPrefix("url prefix", v); },
            {{"/api", true},
             {"/api/v1/", true},
             {"/a%20b~c", true},
             {"api", false},
             {"/a b", false},
             {"/a#b", false},
             {"/a\"b", false},
             {"/a\\b", false},
             {"/${HOME}", false},
             {"/a\nb", false}});
}

}  // namespace
}  // namespace kestovan::docker
