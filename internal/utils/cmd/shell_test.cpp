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

TEST(MaskSecretsTest, AQuotedLineLogsWithoutTheSecret) {
  const std::string secret = "p'a ss";
  const std::string line = "login --password " + ShellQuote(secret) + " --user u";
  const std::string masked = MaskSecrets(line, {secret});
  EXPECT_EQ(masked, "login --password '****' --user u");
  EXPECT_EQ(masked.find("a ss"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::cmd
