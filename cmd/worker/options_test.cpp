/*
 * Checks the option rules against made-up environments, so no result depends on the variables of
 * the process running the tests. The first tests take the helpers one at a time, mostly through
 * tables of inputs and expected results. The last one runs the real sequence of registering,
 * parsing and resolving, which is where a mistake in the option table would show.
 */
#include "cmd/worker/options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestovan::startup {
namespace {

using Pairs = std::map<std::string, std::string>;

// The lookup owns the moved map, so it can outlive the call that made it. A missing name gives an
// empty string, just as ProcessEnv does for an unset variable.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(FilterFlagsTest, Set) {
  const struct {
    // Applied in order to one FilterFlags; only the result of the last is checked.
    std::vector<std::string> values;
    Pairs pairs;        // when accepted
    std::string error;  // when the last value is refused
  } cases[] = {
      {{"zone=eu=west"}, {{"zone", "eu=west"}}, ""},
      {{" zone = europe "}, {{"zone", "europe"}}, ""},
      {{"zone="}, {{"zone", ""}}, ""},
      {{"zone=asia", "plan=premium", "zone=europe"}, {{"plan", "premium"}, {"zone", "europe"}}, ""},
      {{"zone"}, {}, "invalid filter format \"zone\", expected key=value"},
      {{"a\tb\"c"}, {}, "invalid filter format \"a\\tb\\\"c\", expected key=value"},
      {{""}, {}, "invalid filter format \"\", expected key=value"},
      {{"=x"}, {}, "filter key cannot be empty"},
      {{" =x"}, {}, "filter key cannot be empty"},
  };
  for (const auto& c : cases) {
    FilterFlags flags;
    Result<void> last;
    for (const std::string& value : c.values) last = flags.Set(value);
    // The rows have no names, so the printed inputs tell which one failed.
    std::string label = ::testing::PrintToString(c.values);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a success.
      ASSERT_TRUE(last.has_value()) << label << ": " << last.error().message();
      EXPECT_EQ(flags.pairs, c.pairs) << label;
    } else {
      // Must come before the error is read, and ends the whole test if the value was accepted.
      ASSERT_FALSE(last.has_value()) << label;
      EXPECT_EQ(last.error().message(), c.error) << label;
      // A refused value must leave nothing behind. This can expect an empty map because every
      // refused row holds a single value.
      EXPECT_TRUE(flags.pairs.empty()) << label;
    }
  }
}

TEST(FilterFlagsTest, StringJoinsPairs) {
  FilterFlags flags;
  ASSERT_TRUE(flags.Set("zone=europe"));
  ASSERT_TRUE(flags.Set("plan=premium"));
  // "zone" was set first but "plan" is printed first: the order is that of the keys.
  EXPECT_EQ(flags.String(), "plan=premium,zone=europe");
}

TEST(OptionsTest, FlagToEnvVar) {
  EXPECT_EQ(flagToEnvVar("role"), "ROLE");
  // Two dashes in one name show that every dash is replaced, not just the first.
  EXPECT_EQ(flagToEnvVar("environment-group-uuid"), "ENVIRONMENT_GROUP_UUID");
}

TEST(OptionsTest, StringParamTakesAVariableOnlyWhenNotEmpty) {
  EXPECT_EQ(getStringParam("server", "ROLE", FakeEnv({{"ROLE", ""}})), "server");
  EXPECT_EQ(getStringParam("server", "ROLE", FakeEnv({})), "server");
  EXPECT_EQ(getStringParam("server", "ROLE", FakeEnv({{"ROLE", "lb"}})), "lb");
  // A lone space overrides the flag, because text values are taken untrimmed; the boolean rule
  // below trims.
  EXPECT_EQ(getStringParam("server", "ROLE", FakeEnv({{"ROLE", " "}})), " ");
}

// Rows where the flag and the expected result differ show the variable overriding in both
// directions: "no" turns true into false, "1" turns false into true.
TEST(OptionsTest, BoolParam) {
  const struct {
    bool flag;
    const char* variable;  // nullptr: unset
    bool expected;
  } cases[] = {
      {true, nullptr, true}, {false, nullptr, false}, {true, "", true},
      {true, "no", false},   {false, " Yes ", true},  {false, "TRUE", true},
      {false, "1", true},    {true, " ", false},      {true, "on", false},
      {true, "0", false},    {false, "t", false},     {false, "\tyes\n", true},
  };
  for (const auto& c : cases) {
    Pairs vars;
    // A null pointer leaves the name out of the map, which keeps the unset case apart from the row
    // that sets an empty string.
    if (c.variable != nullptr) vars["MUTU"] = c.variable;
    EXPECT_EQ(getBoolParam(c.flag, "MUTU", FakeEnv(vars)), c.expected)
        << "flag " << c.flag << ", MUTU " << (c.variable ? c.variable : "(unset)");
  }
}

// In the first row "europe" replaces "asia", the spaces around "plan" and "premium" are trimmed,
// "bad" is skipped for lack of "=" and "=x" for lack of a key. In the last row " = x " has an
// empty key and is dropped, while " k =" keeps "k" with an empty value.
TEST(OptionsTest, FilterParamsMergeTheVariableOverTheOptions) {
  const struct {
    std::vector<std::string> options;
    std::string variable;
    Pairs expected;
  } cases[] = {
      {{"zone=asia"},
       "zone=europe, plan = premium ,bad,=x",
       {{"zone", "europe"}, {"plan", "premium"}}},
      {{"zone=asia", "plan=basic"}, "", {{"zone", "asia"}, {"plan", "basic"}}},
      {{"zone=asia"}, "plan=premium", {{"zone", "asia"}, {"plan", "premium"}}},
      {{}, ",,  , region=eu=west,", {{"region", "eu=west"}}},
      {{}, "zone=a,zone=b", {{"zone", "b"}}},
      {{}, " = x , k =", {{"k", ""}}},
  };
  for (const auto& c : cases) {
    FilterFlags flags;
    // The options have to be accepted first, so that a mismatch below points to the merging and
    // not to Set.
    for (const std::string& value : c.options) ASSERT_TRUE(flags.Set(value));
    EXPECT_EQ(getFilterParams(flags, FakeEnv({{"FILTER", c.variable}})), c.expected)
        << "FILTER " << ::testing::PrintToString(c.variable);
  }
}

// Each text option gets its own letter, lower case on the command line and upper case in the
// environment. A wrong field shows as a wrong letter, a wrong source as the wrong case.
TEST(OptionsTest, EveryOptionResolvesFromItsOwnVariable) {
  FlagSet flags("worker");
  CommandLine command_line;
  RegisterOptions(flags, command_line);
  // The two boolean options are left out on purpose of the arguments, so they resolve to false
  // here and can be seen turning true from the environment below.
  ASSERT_TRUE(
      flags.Parse({"--role=r", "--api-orchestrator=o", "--api-url=a", "--environment-group-uuid=g",
                   "--instance-uuid=i", "--signature=s", "--version=v", "--worker-id=w",
                   "--total-cpu=c", "--total-memory=m", "--total-disk=d", "--filter=k=v"}));

  // With no variables set, every value has to come from the command line.
  Settings from_options = ResolveSettings(command_line, FakeEnv({}));
  EXPECT_EQ(from_options.role, "r");
  EXPECT_EQ(from_options.orchestrator_url, "o");
  EXPECT_EQ(from_options.api_url, "a");
  EXPECT_EQ(from_options.environment_group_uuid, "g");
  EXPECT_EQ(from_options.instance_uuid, "i");
  EXPECT_EQ(from_options.signature, "s");
  EXPECT_FALSE(from_options.is_mutu);
  EXPECT_FALSE(from_options.enable_stats);
  EXPECT_EQ(from_options.version, "v");
  EXPECT_EQ(from_options.worker_id, "w");
  EXPECT_EQ(from_options.total_cpu, "c");
  EXPECT_EQ(from_options.total_memory, "m");
  EXPECT_EQ(from_options.total_disk, "d");
  // The argument "--filter=k=v" is split at its first "=" by the parser, and the remaining "k=v"
  // by FilterFlags::Set. The extra parentheses keep the macro from splitting its arguments at the
  // comma inside the braces.
  EXPECT_EQ(from_options.filters, (Pairs{{"k", "v"}}));

  // Resolves the same command line again, now with a variable for every option, so each one has a
  // given value or default to override.
  Settings from_env = ResolveSettings(command_line, FakeEnv({{"ROLE", "R"},
                                                             {"API_ORCHESTRATOR", "O"},
                                                             {"API_URL", "A"},
                                                             {"ENVIRONMENT_GROUP_UUID", "G"},
                                                             {"INSTANCE_UUID", "I"},
                                                             {"SIGNATURE", "S"},
                                                             {"MUTU", "yes"},
                                                             {"STATS", "true"},
                                                             {"VERSION", "V"},
                                                             {"WORKER_ID", "W"},
                                                             {"TOTAL_CPU", "C"},
                                                             {"TOTAL_MEMORY", "M"},
                                                             {"TOTAL_DISK", "D"},
                                                             {"FILTER", "k=V"}}));
  EXPECT_EQ(from_env.role, "R");
  EXPECT_EQ(from_env.orchestrator_url, "O");
  EXPECT_EQ(from_env.api_url, "A");
  EXPECT_EQ(from_env.environment_group_uuid, "G");
  EXPECT_EQ(from_env.instance_uuid, "I");
  EXPECT_EQ(from_env.signature, "S");
  EXPECT_TRUE(from_env.is_mutu);
  EXPECT_TRUE(from_env.enable_stats);
  EXPECT_EQ(from_env.version, "V");
  EXPECT_EQ(from_env.worker_id, "W");
  EXPECT_EQ(from_env.total_cpu, "C");
  EXPECT_EQ(from_env.total_memory, "M");
  EXPECT_EQ(from_env.total_disk, "D");
  // The key is the same in both sources, so the pair is replaced and the map still holds one
  // entry.
  EXPECT_EQ(from_env.filters, (Pairs{{"k", "V"}}));
}

}  // namespace
}  // namespace kestovan::startup
