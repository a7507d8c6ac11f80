/*
 * Runs DaemonMessage over a table of error bodies and compares the whole returned text. The rows
 * cover bodies whose only member is a string message, bodies that need the full JSON parser, and
 * bodies that yield no message and must come back as they are apart from trailing white space.
 */
#include "internal/docker/engine/engine_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::docker {
namespace {

using namespace std::string_literals;

// The engine's usual bodies and every other form give the message text, or the body itself.
TEST(DaemonMessageTest, TheMessageMemberOrTheBodyItself) {
  // Raw string literals leave the backslashes in place, so the JSON decoder handles the escapes
  // and not the C++ compiler. The expected text with an embedded NUL needs the s suffix, since a
  // plain literal would end at the NUL.
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  } cases[] = {
      {"plain", "{\"message\":\"No such container: web-1\"}\n", "No such container: web-1"},
      {"white space around", " \r\n{ \"message\" :\t\"gone\" }\n\n", "gone"},
      {"escaped characters", R"({"message":"a \"b\" c\\d\/e\n\tf\b\f\r"})",
       "a \"b\" c\\d/e\n\tf\b\f\r"},
      {"unicode escapes", R"({"message":"caf\u00e9 \u20AC \u0041\u0000!"})",
       "caf\xC3\xA9 \xE2\x82\xAC A\0!"s},
      {"surrogate pair", R"({"message":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"UTF-8 text", "{\"message\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
      {"other members", R"({"other":1,"message":"m","more":[true]})", "m"},
      {"empty message", R"({"message":""})", ""},
      {"missing member", "{\"error\":\"x\"}\n", "{\"error\":\"x\"}"},
      {"message not text", R"({"message":5})", R"({"message":5})"},
      {"an array", R"(["message"])", R"(["message"])"},
      {"not JSON", "page not found\n", "page not found"},
      {"cut short", R"({"message":"abc)", R"({"message":"abc)"},
      {"something after", R"({"message":"a"} x)", R"({"message":"a"} x)"},
      {"raw control character", "{\"message\":\"a\tb\"}", "{\"message\":\"a\tb\"}"},
      {"bad escape", R"({"message":"a\qb"})", R"({"message":"a\qb"})"},
      {"short unicode escape", R"({"message":"\u12"})", R"({"message":"\u12"})"},
      {"lone surrogate", R"({"message":"\ud800"})", R"({"message":"\ud800"})"},
      {"empty", "", "engine answered status 404 without a message"},
      {"white space only", " \n", "engine answered status 404 without a message"},
  };
  for (const Case& c : cases) {
    // Names the failing row; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.name);
    // The status shows up only in the two rows whose body is empty once trimmed.
    EXPECT_EQ(DaemonMessage(404, c.body), c.text);
  }
}

}  // namespace
}  // namespace kestovan::docker
