#include "internal/utils/redact/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::redact {
namespace {

TEST(RedactTest, SecretsAreRedactedInEveryFormTheyCanTake) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"key of any case", R"({"jwt":"eyJ.abc.def","name":"web"})",
       R"({"jwt":"[REDACTED]","name":"web"})"},
      {"blank after the colon", R"({"serverInstanceAccessToken": "t0k", "cpu":"2"})",
       R"({"serverInstanceAccessToken": "[REDACTED]", "cpu":"2"})"},
      {"escaped quote and a number", R"({"S3SecretKey":"a\"b","Password":12345})",
       R"({"S3SecretKey":"[REDACTED]","Password":"[REDACTED]"})"},
      {"in a list", R"([{"monitoringToken":"x"},{"apiKey":"y"}])",
       R"([{"monitoringToken":"[REDACTED]"},{"apiKey":"[REDACTED]"}])"},
      {"cut inside the secret", R"({"environmentGroupServers":[{"jwt":"eyJhbGciOi)",
       R"({"environmentGroupServers":[{"jwt":"[REDACTED]")"},
      {"nothing secret", R"({"status":"DONE","id":"42","note":"a \"quoted\" \u00e9"})",
       R"({"status":"DONE","id":"42","note":"a \"quoted\" \u00e9"})"},
      {"escaped nested json", R"({"payload":"{\"token\":\"abc\",\"n\":1}","id":"7"})",
       R"({"payload":"{\"token\":\"[REDACTED]\",\"n\":1}","id":"7"})"},
      {"nested twice", R"({"a":"{\"b\":\"{\\\"jwt\\\":\\\"abc\\\"}\"}"})",
       R"({"a":"{\"b\":\"{\\\"jwt\\\":\\\"[REDACTED]\\\"}\"}"})"},
      {"key written with escapes", R"({"jw\u0074":"abc","\u0070assword":"p"})",
       R"({"jw\u0074":"[REDACTED]","\u0070assword":"[REDACTED]"})"},
      {"object value", R"({"token":{"a":"x","b":["y","}"]},"next":1})",
       R"({"token":"[REDACTED]","next":1})"},
      {"list value", R"({"keys":["k1",{"k":"v"}],"next":[1,2]})",
       R"({"keys":"[REDACTED]","next":[1,2]})"},
      {"cut inside an object value", R"({"secret":{"a":"x)", R"({"secret":"[REDACTED]")"},
      {"invalid UTF-8 in the token",
       "{\"jwt\":\"ab\xff\xfe"
       "cd\",\"ok\":\"\xc3\"}",
       "{\"jwt\":\"[REDACTED]\",\"ok\":\"\xc3\"}"},
      {"authorization key", R"({"headers":{"Authorization":"Bearer abc"}})",
       R"({"headers":{"Authorization":"[REDACTED]"}})"},
      {"authorization header lines", "GET / HTTP/1.1\r\nAuthorization: Basic dTpw\r\nHost: h\r\n",
       "GET / HTTP/1.1\r\nAuthorization: [REDACTED]\r\nHost: h\r\n"},
      {"proxy authorization", "> Proxy-Authorization: Bearer t\n",
       "> Proxy-Authorization: [REDACTED]\n"},
      {"authorization header in a string", R"(["Authorization: Bearer abc","Accept: */*"])",
       R"(["Authorization: [REDACTED]","Accept: */*"])"},
      {"password in a URL", "fatal: unable to access 'https://u:p%40ss@git.h/r.git/': 403",
       "fatal: unable to access 'https://git.h/r.git/': 403"},
      {"user info, query with @", "https://u:p@h/r?x=@", "https://h/r?x=@"},
      {"URL in json", R"({"url":"http://user:pw@h:8080/p"})", R"({"url":"http://h:8080/p"})"},
      {"no URL", "git@h:r and mail me@host", "git@h:r and mail me@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(Secrets(c.raw), c.want) << c.name;
}

TEST(RedactTest, CappedCutsAtACharacterBoundaryAndMarksTheCut) {
  EXPECT_EQ(Capped("short", 100), "short");
  std::string long_text = std::string(20, 'a') + "\xc3\xa9" + std::string(50, 'b');
  std::string capped = Capped(long_text, 35);
  // 21 bytes are left for the text, and the 21st is inside the "é": it is left out whole.
  EXPECT_EQ(capped, std::string(20, 'a') + "...(truncated)");
}

}  // namespace
}  // namespace kestovan::redact
