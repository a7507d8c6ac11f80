#include "internal/orchestrator/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::orchestrator {
namespace {

TEST(CreateJwtTest, SignsKnownTokens) {
  // Expected tokens computed independently with Python's hmac and base64 modules.
  std::string long_key;
  static constexpr char kPiece[] = "k\0\xff long key with bytes ";
  for (int i = 0; i < 5; ++i) long_key.append(kPiece, sizeof(kPiece) - 1);
  struct Case {
    std::string secret;
    std::string token;
  } cases[] = {
      {"secret",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.t-IDcSemACt8x4iTMCda8Yhe3iZaWbvV5XKSTbuAn0M"},
      // Longer than the SHA-256 block, with NUL and high bytes: the key is used byte for byte.
      {long_key,
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.NObg5PyK5C0LodDGHrVCVCC0oOCwxBZc8YoXhnkT77Y"},
  };
  for (const Case& c : cases) {
    SetJWT("");
    ASSERT_TRUE(CreateJwt(c.secret).has_value());
    EXPECT_EQ(GetJWT(), c.token);
    // Empty claims: signing again gives the same token.
    ASSERT_TRUE(CreateJwt(c.secret).has_value());
    EXPECT_EQ(GetJWT(), c.token);
  }
}

TEST(CreateJwtTest, RefusesEmptySecretAndKeepsStore) {
  SetJWT("previous");
  auto result = CreateJwt("");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_EQ(GetJWT(), "previous");
}

TEST(TokenStoreTest, SetAndClear) {
  SetJWT("");
  EXPECT_EQ(GetJWT(), "");
  SetJWT("a.b.c");
  EXPECT_EQ(GetJWT(), "a.b.c");
  SetJWT("");
  EXPECT_EQ(GetJWT(), "");
}

// A token a header cannot carry would make every later request and stream connection fail:
// the store keeps the one it has, and the log line never shows the refused one.
TEST(TokenStoreTest, KeepsItsTokenWhenTheNewOneCannotBeAHeaderValue) {
  const std::string refused[] = {
      "jwt-bad\r\nX-Injected: 1",  "line\nbreak", "tab\there",  "a blank",
      std::string("nul\0byte", 8), "del\x7f",     "caf\xc3\xa9"};
  for (const std::string& token : refused) {
    SetJWT("kept.token");
    test_support::LogCapture logs;
    SetJWT(token);
    EXPECT_EQ(GetJWT(), "kept.token") << token;
    EXPECT_EQ(TokenToSend(token), "kept.token") << token;
    EXPECT_EQ(logs.CountContaining("[Orchestrator] Keeping the stored token: the new one cannot "
                                   "be sent as a header value"),
              1u)
        << token;
    for (const std::string& line : logs.Lines()) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
  }
  // Every visible ASCII character is taken, and the empty text still clears the store.
  std::string visible;
  for (char c = '!'; c <= '~'; ++c) visible += c;
  test_support::LogCapture logs;
  SetJWT(visible);
  EXPECT_EQ(GetJWT(), visible);
  EXPECT_EQ(TokenToSend("message.token"), "message.token");
  SetJWT("");
  EXPECT_EQ(GetJWT(), "");
  EXPECT_EQ(TokenToSend(""), "");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(TokenStoreTest, ReadersSeeWholeTokens) {
  const std::string a(4096, 'a'), b(4096, 'b');
  SetJWT(a);
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested() && i < 20000; ++i) SetJWT(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    std::string seen = GetJWT();
    ASSERT_TRUE(seen == a || seen == b);
  }
}

TEST(IdentityTest, SettersAndGetters) {
  SetOrchestratorUrl("http://127.0.0.1:8080");
  SetEnvironmentGroupUuid("eg");
  SetInstanceUuid("inst");
  SetSignature("sig with blanks");
  EXPECT_EQ(GetOrchestratorUrl(), "http://127.0.0.1:8080");
  EXPECT_EQ(GetEnvironmentGroupUuid(), "eg");
  EXPECT_EQ(GetInstanceUuid(), "inst");
  EXPECT_EQ(GetSignature(), "sig with blanks");
}

}  // namespace
}  // namespace kestovan::orchestrator
