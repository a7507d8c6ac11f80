#include "internal/workers/roleworker/payload_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::roleworker {
namespace {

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
