/*
 * Checks the parser from outside, through its outcome, the variables it writes and the exact text
 * of its messages. Most tests go through ParseArgs, which registers the same four options on a new
 * FlagSet for each call, so no state passes from one case to the next. The tables pair arguments
 * with the expected result and print the arguments when a case fails. The option list is tested on
 * a FlagSet of its own, without parsing.
 */
#include "cmd/worker/flag_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::startup {
namespace {

// Refuses the value "bad"; remembers every other.
class PickValue : public FlagValue {
 public:
  // The refused value is not recorded, so picks holds exactly the accepted ones, in order.
  Result<void> Set(std::string_view value) override {
    if (value == "bad") return Fail(Error("refused"));
    picks.emplace_back(value);
    return {};
  }
  std::string String() const override { return ""; }
  std::vector<std::string> picks;
};

// What one run left behind, held by value because the targets are locals of ParseArgs.
struct Parsed {
  Result<ParseOutcome> outcome;
  std::string role;
  std::string name;
  bool mutu;
  std::vector<std::string> picks;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  // "unset" tells an option that was not given from one given an empty value: "--role=" leaves "".
  std::string role = "unset";
  std::string name = "unset";
  bool mutu = false;
  PickValue pick;
  FlagSet flags("prog");
  flags.String("role", &role, "Role");
  flags.String("name", &name, "Name");
  flags.Bool("mutu", &mutu, "Mutu");
  flags.Var("pick", &pick, "Pick");
  // Runs before the result is put together, so the copies below hold what parsing wrote, also when
  // it was refused.
  Result<ParseOutcome> outcome = flags.Parse(args);
  return Parsed{std::move(outcome), role, name, mutu, pick.picks};
}

struct ValueCase {
  std::vector<std::string> args;
  std::string role;
  std::string name;
  bool mutu;
};

// Each case checks all three targets, so an option that is read after the parser should have
// stopped shows up as a changed value: in {"--role=a", "x", "--name=y"} the name must stay
// "unset".
TEST(FlagSetTest, AcceptedFormsAndWhereParsingStops) {
  const ValueCase cases[] = {
      {{"-role=lb"}, "lb", "unset", false},
      {{"--role=lb"}, "lb", "unset", false},
      {{"-role", "lb"}, "lb", "unset", false},
      {{"--role", "--name=x"}, "--name=x", "unset", false},  // the next argument, whatever it is
      {{"--role", "-"}, "-", "unset", false},
      {{"--role="}, "", "unset", false},
      {{"--role=a=b"}, "a=b", "unset", false},
      {{"--role=a", "-role", "b"}, "b", "unset", false},  // the last one wins
      {{"--mutu"}, "unset", "unset", true},
      {{"-mutu", "--role=lb"}, "lb", "unset", true},
      {{"--mutu=true", "--mutu=0"}, "unset", "unset", false},
      // A boolean takes no next argument: "false" is the first non-option.
      {{"--mutu", "false", "--role=lb"}, "unset", "unset", true},
      {{"lb", "--role=x"}, "unset", "unset", false},
      {{"--role=a", "x", "--name=y"}, "a", "unset", false},
      {{"-", "--role=x"}, "unset", "unset", false},
      {{"--", "--role=x"}, "unset", "unset", false},
      {{"--name=n", "--", "--role=x"}, "unset", "n", false},
      {{}, "unset", "unset", false},
  };
  for (const ValueCase& c : cases) {
    Parsed parsed = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Asserted rather than expected, because the next line dereferences the outcome. The error's
    // message is read only when the assertion fails, which is when there is an error.
    ASSERT_TRUE(parsed.outcome.has_value()) << label << ": " << parsed.outcome.error().message();
    EXPECT_EQ(*parsed.outcome, ParseOutcome::kParsed) << label;
    EXPECT_EQ(parsed.role, c.role) << label;
    EXPECT_EQ(parsed.name, c.name) << label;
    EXPECT_EQ(parsed.mutu, c.mutu) << label;
  }
}

TEST(FlagSetTest, BooleanWords) {
  for (std::string word : {"1", "t", "T", "true", "TRUE", "True"}) {
    Parsed parsed = ParseArgs({"--mutu=" + word});
    ASSERT_TRUE(parsed.outcome.has_value()) << word;
    EXPECT_TRUE(parsed.mutu) << word;
  }
  for (std::string word : {"0", "f", "F", "false", "FALSE", "False"}) {
    // "--mutu" first sets the flag to true. Since it starts as false, the word alone would not
    // show that it clears anything.
    Parsed parsed = ParseArgs({"--mutu", "--mutu=" + word});
    ASSERT_TRUE(parsed.outcome.has_value()) << word;
    EXPECT_FALSE(parsed.mutu) << word;
  }
}

// Pins the messages word for word. Names are case-sensitive, and a message about an option shows
// it with one dash however it was typed, while a syntax error quotes the whole argument.
TEST(FlagSetTest, Refusals) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1", "--role=x"}, "flag provided but not defined: -nope"},
      {{"--Role=x"}, "flag provided but not defined: -Role"},
      {{"---role=x"}, "bad flag syntax: ---role=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--role"}, "flag needs an argument: -role"},
      {{"--name=a", "-role"}, "flag needs an argument: -role"},
      {{"--mutu=yes"}, "invalid boolean value \"yes\" for -mutu: parse error"},
      {{"--mutu="}, "invalid boolean value \"\" for -mutu: parse error"},
      {{"--mutu=tRUE"}, "invalid boolean value \"tRUE\" for -mutu: parse error"},
      {{"--pick", "bad"}, "invalid value \"bad\" for flag -pick: refused"},
  };
  for (const auto& c : cases) {
    Parsed parsed = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Must hold before error() is read below.
    ASSERT_FALSE(parsed.outcome.has_value()) << label;
    EXPECT_EQ(parsed.outcome.error().message(), c.message) << label;
  }
}

TEST(FlagSetTest, HelpRequests) {
  // "--help=x" counts as help because the value is split off before the lookup. In the last case
  // the unknown "--nope" is not reported, since parsing returns at "-h".
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--help=x"}, {"--role=a", "-h", "--nope"}}) {
    Parsed parsed = ParseArgs(args);
    ASSERT_TRUE(parsed.outcome.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(*parsed.outcome, ParseOutcome::kHelpRequested) << ::testing::PrintToString(args);
  }
}

TEST(FlagSetTest, VarGetsEveryOccurrence) {
  Parsed parsed = ParseArgs({"--pick=a", "-pick", "b", "--pick=-c"});
  ASSERT_TRUE(parsed.outcome.has_value());
  // The values arrive in command-line order, and "-c" after "=" is a plain value, not an option.
  EXPECT_EQ(parsed.picks, (std::vector<std::string>{"a", "b", "-c"}));
}

TEST(FlagSetTest, UsageListsOptionsByNameWithDefaults) {
  std::string text = "preset";
  bool on = true;
  bool off = false;
  PickValue pick;
  FlagSet flags("./prog");
  flags.String("zeta", &text, "Zeta text");
  flags.Bool("on", &on, "On flag");
  flags.Bool("off", &off, "Off flag");
  flags.Var("alpha", &pick, "Alpha\nsecond line");
  // The entries come sorted by name, not in the order registered. "off" shows no default because
  // it is false, the text default is quoted and the boolean one is not, and the second help line
  // gets the same indent as the first.
  EXPECT_EQ(flags.Usage(),
            "Usage of ./prog:\n"
            "  -alpha value\n    \tAlpha\n    \tsecond line\n"
            "  -off\n    \tOff flag\n"
            "  -on\n    \tOn flag (default true)\n"
            "  -zeta string\n    \tZeta text (default \"preset\")\n");
}

}  // namespace
}  // namespace kestovan::startup
