/*
 * Checks how URL text is split into parts, written back, resolved against a base, compared by
 * origin and shortened for error texts. The tests walk rows of input and expected result and share
 * no state. Where a Url is needed, ParseUrl makes it first, so a fault there also shows in the
 * tests of strict encoding, resolution and origins. RedactedUrl is given raw text instead, which
 * lets one of its rows be no URL at all.
 */
#include "internal/utils/http/url/url.hpp"

#include <gtest/gtest.h>

namespace kestovan::http {
namespace {

TEST(UrlTest, ParsesTheParts) {
  struct Case {
    std::string text;
    std::string scheme, host;
    uint16_t port;
    std::string target, host_header;
    std::optional<std::string> credentials;
    std::string text_back = "";  // ToString(), when it differs from `text`
  } cases[] = {
      {"http://127.0.0.1:8080/a%2Fb/../c?x=1#part", "http", "127.0.0.1", 8080, "/a%2Fb/../c?x=1",
       "127.0.0.1:8080", std::nullopt},
      {"HTTPS://Example.COM", "https", "Example.COM", 443, "/", "Example.COM", std::nullopt,
       "https://Example.COM"},
      {"http://[::1]:80/p", "http", "::1", 80, "/p", "[::1]", std::nullopt},
      {"https://[2001:db8::1]:8443", "https", "2001:db8::1", 8443, "/", "[2001:db8::1]:8443",
       std::nullopt},
      {"http://u%40x:p%3Aw%2@h/", "http", "h", 80, "/", "h", "u@x:p:w%2"},
      {"http://user@h:/p?", "http", "h", 80, "/p?", "h", "user:", "http://user@h/p?"},
      {"http://localhost/v1.41/containers/json", "http", "localhost", 80, "/v1.41/containers/json",
       "localhost", std::nullopt},
      {"file:///etc/passwd", "file", "", 0, "/etc/passwd", "", std::nullopt},
      {"ubuntu:22.04", "ubuntu", "", 0, "22.04", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    // Leaves the test at the first URL that does not parse, since the checks below dereference the
    // result.
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->EffectivePort(), c.port);
    EXPECT_EQ(url->RequestTarget(), c.target);
    EXPECT_EQ(url->HostHeader(), c.host_header);
    EXPECT_EQ(url->Credentials(), c.credentials);
    EXPECT_EQ(url->ToString(), c.text_back.empty() ? c.text : c.text_back);
  }
}

// Ports 0 and 65536 lie just outside the accepted range on either side. An escape is refused in
// the host ("h%41"), though the path and user information may hold one.
TEST(UrlTest, RefusesMalformedUrls) {
  for (const char* text :
       {"no-scheme/path", "//host/path", "http://h/a b", "http://h/a\nb", "http://h/\x7f",
        "http://[::1/", "http://[zz]/", "http://[::1]x/", "http://h:0/", "http://h:65536/",
        "http://h:8x/", "http://h^/", "http://h%41/"}) {
    auto url = ParseUrl(text);
    EXPECT_FALSE(url) << text;
  }
}

// What ParseUrl keeps as written, and a stricter parser would refuse.
TEST(UrlTest, StrictEncodingWantsWholeEscapesAndPlainUserInformation) {
  struct Case {
    std::string text;
    bool strict;
  } cases[] = {
      {"http://u%40x:p%3Aw@h/a%2Fb?q=%7e#f%20", true},
      {"http://u@v@h/", true},
      {"http://h", true},
      {"http://u%2@h/", false},
      {"http://u\"@h/", false},
      {"http://h/a%zz", false},
      {"http://h/a%", false},
      {"http://h/a%4", false},
      {"http://h/?q=%g0", false},
      {"http://h/#%", false},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    // Rows expected to be not strict must parse as well, so that false comes from
    // IsStrictlyEncoded and not from a refused URL.
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(IsStrictlyEncoded(*url), c.strict) << c.text;
  }
}

// The examples of RFC 3986 section 5.4, and user information kept for the same authority.
TEST(UrlTest, ResolvesReferences) {
  // The base path is "/b/c/d;p". A relative path replaces what follows its last slash, so "g"
  // gives "/b/c/g", and surplus ".." segments stop at the root: "../../../g" gives "/g".
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    std::string reference, resolved;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x/../y", "https://other:8443/y"},
  };
  for (const Case& c : cases) {
    auto resolved = ResolveReference(*base, c.reference);
    ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().message();
    EXPECT_EQ(resolved->ToString(), c.resolved) << c.reference;
  }
  // With an authority and an empty base path, the merge must supply the slash itself; otherwise
  // "c" would run into the port as "a:8080c".
  auto with_user = ParseUrl("http://u:p@a:8080");
  ASSERT_TRUE(with_user);
  auto resolved = ResolveReference(*with_user, "c");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ToString(), "http://u:p@a:8080/c");
  // A reference that is itself malformed is an error, not a fallback to the base.
  EXPECT_FALSE(ResolveReference(*base, "http://[bad/"));
}

// The rows that match differ in host case, in path or in a default port written out on one side,
// none of which may count. The others differ in scheme, port or host.
TEST(UrlTest, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"http://h/a", "http://H:80/b", true}, {"https://h:443/", "https://h/", true},
      {"http://h/", "https://h/", false},    {"http://h:8080/", "http://h/", false},
      {"http://h/", "http://g/", false},
  };
  for (const Case& c : cases) {
    auto a = ParseUrl(c.a), b = ParseUrl(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(SameOrigin(*a, *b), c.same) << c.a << " " << c.b;
  }
}

TEST(UrlTest, RedactedUrlShowsNoCredentials) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://user:secret@h:1/p?token=x#f", "http://h:1/p"},
      {"https://h/p@x?y", "https://h/p@x"},
      {"http://h", "http://h"},
      {"not a url?q", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace kestovan::http
