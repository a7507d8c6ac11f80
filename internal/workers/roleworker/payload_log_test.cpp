#include "internal/workers/roleworker/payload_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::roleworker {
namespace {

TEST(PayloadLogTest, SecretValuesAreRedactedWhateverTheirKeyCase) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({"jwt":"eyJ.abc.def","name":"web"})", R"({"jwt":"[REDACTED]","name":"web"})"},
      {R"({"serverInstanceAccessToken": "t0k", "cpu":"2"})",
       R"({"serverInstanceAccessToken": "[REDACTED]", "cpu":"2"})"},
      {R"({"S3SecretKey":"a\"b","Password":12345})",
       R"({"S3SecretKey":"[REDACTED]","Password":"[REDACTED]"})"},
      {R"([{"monitoringToken":"x"},{"apiKey":"y"}])",
       R"([{"monitoringToken":"[REDACTED]"},{"apiKey":"[REDACTED]"}])"},
      // A payload cut inside the secret is what fails to decode in the first place.
      {R"({"environmentGroupServers":[{"jwt":"eyJhbGciOi)",
       R"({"environmentGroupServers":[{"jwt":"[REDACTED]")"},
      {R"({"status":"DONE","id":"42"})", R"({"status":"DONE","id":"42"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactPayload(c.raw), c.want) << c.raw;
}

TEST(PayloadLogTest, LongPayloadsAreCapped) {
  std::string raw = "{\"jwt\":\"secret\",\"pad\":\"" + std::string(3 * kMaxLoggedPayload, 'x');
  std::string out = RedactPayload(raw);
  EXPECT_EQ(out.size(), kMaxLoggedPayload);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_TRUE(out.ends_with("...(truncated)"));
}

TEST(PayloadLogTest, TheLogLineCarriesTheErrorAndTheRedactedPayload) {
  test_support::LogCapture logs;
  LogUndecodablePayload("[SSE]", Error("unexpected end of input"), R"({"jwt":"abc)");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(
      logs.Lines()[0],
      R"([SSE] Failed to unmarshal event: unexpected end of input | Raw: {"jwt":"[REDACTED]")");
}

}  // namespace
}  // namespace kestovan::roleworker
