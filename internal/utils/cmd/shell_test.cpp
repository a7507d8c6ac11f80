#include "internal/utils/cmd/shell.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/utils/cmd/run_command.hpp"

namespace kestovan::cmd {
namespace {

TEST(ShellQuoteTest, Forms) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

TEST(ShellQuoteTest, TheShellReadsEveryValueBackAsOneUnchangedWord) {
  const std::string values[] = {
      "",     "a b",        "it's",       "''",          "$(touch /tmp/kestovan-quote-pwned)",
      "`id`", "$HOME",      "\\",         "line\nbreak", "*",
      "-n",   "; rm -rf /", "\"double\"", "tab\there",   "caf\xc3\xa9",
      "!x",
  };
  for (const auto& value : values) {
    // printf receives exactly one argument when the quoting holds.
    auto r = RunCommand("printf '%s|' " + ShellQuote(value) + "; printf '%d' $#");
    ASSERT_TRUE(r.ok()) << value;
    EXPECT_EQ(r.output, value + "|0") << value;
  }
}

TEST(MaskSecretsTest, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string_view> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"rclone --key s3cr3t --key2 s3cr3t", {"s3cr3t"}, "rclone --key **** --key2 ****"},
      {"no secret here", {"s3cr3t"}, "no secret here"},
      {"an empty secret masks nothing", {""}, "an empty secret masks nothing"},
      {"id=AKIA key=AKIA-long", {"AKIA", "AKIA-long"}, "id=**** key=****"},
      {"cmd --pw 'it'\\''s'", {"it's"}, "cmd --pw '****'"},
      {"output: it's", {"it's"}, "output: ****"},
      {"", {"x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.want) << c.text;
}

// An output cut from a longer one may end (or begin) with part of a secret: that part is masked
// at the edge the cut was made at, and nowhere else.
TEST(MaskSecretsTest, APartOfASecretAtACutEdgeIsMasked) {
  const std::string token = "tok-0123456789abcdefghij";
  struct Case {
    std::string text;
    CutEdges cut;
    std::string want;
  };
  const Case cases[] = {
      {"refused " + token.substr(0, 22), {.end = true}, "refused ****"},
      {token.substr(2) + " refused", {.start = true}, "**** refused"},
      {token.substr(20), {.start = true, .end = true}, "****"},
      // A whole secret followed by the cut part of a second one is one mask.
      {"id=" + token + token.substr(0, 5), {.end = true}, "id=****"},
      // The part of a secret as ShellQuote writes it.
      {"--pw='it'\\''", {.end = true}, "--pw='****"},
      // Away from the cut, or with no cut, a part is text like any other.
      {token.substr(0, 22) + " refused", {.end = true}, token.substr(0, 22) + " refused"},
      {"refused " + token.substr(0, 22), {}, "refused " + token.substr(0, 22)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text, {token, "it's"}, c.cut), c.want) << c.text;
  }
}

TEST(MaskSecretsTest, AQuotedLineLogsWithoutTheSecret) {
  const std::string secret = "p'a ss";
  const std::string line = "login --password " + ShellQuote(secret) + " --user u";
  const std::string masked = MaskSecrets(line, {secret});
  EXPECT_EQ(masked, "login --password '****' --user u");
  EXPECT_EQ(masked.find("a ss"), std::string::npos);
}

// An error that quotes no secret stays as it is, so that what lies underneath can still be asked
// for; one that does keeps its own kind and code, and loses the cause whose text it quotes.
TEST(MaskSecretsTest, AnErrorIsMaskedOnlyWhereItQuotesASecret) {
  const Error timeout("deadline passed", ErrorKind::kTimeout);
  const Error clean = MaskSecrets(Wrap("pull refused", timeout), {"s3cr3t"});
  EXPECT_EQ(clean.message(), "pull refused: deadline passed");
  EXPECT_TRUE(clean.Is(ErrorKind::kTimeout));

  const Error quoting = MaskSecrets(
      Error("invalid environment variable: KEY=s3cr3t", ErrorKind::kHttpStatus, 400), {"s3cr3t"});
  EXPECT_EQ(quoting.message(), "invalid environment variable: KEY=****");
  EXPECT_EQ(quoting.HttpStatus(), 400);

  const Error wrapped = MaskSecrets(
      Wrap("start failed", Error("exec s3cr3t: not found", ErrorKind::kNotFound)), {"s3cr3t"});
  EXPECT_EQ(wrapped.message(), "start failed: exec ****: not found");
  EXPECT_EQ(wrapped.cause(), nullptr);
}

}  // namespace
}  // namespace kestovan::cmd
