#include "internal/workers/roleworker/payload_log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pkg/externals/orchestrator/generated/records.hpp"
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

// A stream payload is the whole desired state: anything but an object is dropped with the log
// line, however the wire rules would read it; an object without its fields, or with a field of
// null, is an empty state.
TEST(PayloadLogTest, OnlyAnObjectIsAPayload) {
  const struct {
    const char* payload;
    bool decodes;
  } cases[] = {
      {"null", false},
      {" \r\n\tnull ", false},
      {"[]", false},
      {"123", false},
      {R"("x")", false},
      {"{}", true},
      {R"( {"services": null})", true},
      {R"({"services": [], "jwt": "t"})", true},
  };
  for (const auto& c : cases) {
    test_support::LogCapture logs;
    auto decoded = DecodePayload<openapi::ListServicesResponse>("[SSE]", c.payload);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.payload;
    if (decoded) {
      EXPECT_TRUE(decoded->Services.empty()) << c.payload;
      EXPECT_TRUE(logs.Lines().empty()) << c.payload;
    } else {
      ASSERT_EQ(logs.Lines().size(), 1u) << c.payload;
      EXPECT_TRUE(
          logs.Lines()[0].starts_with("[SSE] Failed to unmarshal event: json: cannot "
                                      "decode ListServicesResponse"))
          << logs.Lines()[0];
    }
  }
}

}  // namespace
}  // namespace kestovan::roleworker
