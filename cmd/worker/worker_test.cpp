// The worker binary as a child process: arguments and environment in, both outputs and the
// exit status out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/process/child_process.hpp"

namespace kestovan::startup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// The usage text, as operators know it.
constexpr std::string_view kUsage =
    "Usage: ./worker --api-orchestrator=<url> --role=<provisioner|monitoring|server|lb|instance> "
    "[options]\n"
    "\n"
    "Common options:\n"
    "  --api-url=<url>                    URL of the API server\n"
    "  --environment-group-uuid=<uuid>    Environment Group UUID\n"
    "  --instance-uuid=<uuid>             Instance UUID\n"
    "  --signature=<signature>             Signature\n"
    "  --mutu                             Enable mutu mode\n"
    "  --stats                            Enable stats server\n"
    "  --version=<version>                Worker version\n"
    "\n"
    "Provisioner options:\n"
    "  --worker-id=<id>                   Worker ID (required for provisioner role)\n"
    "  --total-cpu=<value>                Total CPU cores available (required for provisioner "
    "role)\n"
    "  --total-memory=<value>             Total memory available (required for provisioner role)\n"
    "  --total-disk=<value>               Total disk available (required for provisioner role)\n"
    "  --filter=<key>=<value>             Filter servers by criteria such as zone or plan (can be "
    "repeated)\n"
    "                                     e.g. --filter=zone=europe --filter=plan=premium\n"
    "\n"
    "Environment variables can also be used (take precedence over flags):\n"
    "  ROLE, API_ORCHESTRATOR, API_URL, ENVIRONMENT_GROUP_UUID, INSTANCE_UUID,\n"
    "  SIGNATURE, MUTU, STATS, VERSION, WORKER_ID, TOTAL_CPU, TOTAL_MEMORY,\n"
    "  TOTAL_DISK, FILTER (comma-separated key=value pairs)\n";

// The messages of the logged lines of `err`, each checked for its time prefix.
Lines LogMessages(const std::string& err) {
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  Lines messages;
  size_t begin = 0;
  while (begin < err.size()) {
    size_t end = err.find('\n', begin);
    std::string line = err.substr(begin, end == std::string::npos ? end : end - begin);
    begin = end == std::string::npos ? err.size() : end + 1;
    std::smatch prefix;
    if (!std::regex_search(line, prefix, kPrefix)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    messages.push_back(line.substr(prefix.length()));
  }
  return messages;
}

std::string StartLine(std::string role, std::string orchestrator, std::string api_url = "",
                      std::string group = "", std::string instance = "", bool mutu = false) {
  return "Starting worker with role: " + role + ", api-orchestrator: " + orchestrator +
         ", api-url: " + api_url + ", environment-group-uuid: " + group +
         ", instance-uuid: " + instance + ", is mutu: " + (mutu ? "true" : "false");
}

struct LoggedCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  Lines messages;  // every logged line, in order
  int status;
};

TEST(WorkerTest, StartLineAndRoleRefusals) {
  const LoggedCase cases[] = {
      {"an empty ROLE never wins",
       {"--role=server", "--api-orchestrator=http://o"},
       {"ROLE="},
       {StartLine("server", "http://o"), "missing required '--environment-group-uuid' argument"},
       1},
      {"variables take precedence over options",
       {"--role=server", "--api-orchestrator=http://flag", "--api-url=http://api"},
       {"ROLE=lb", "API_ORCHESTRATOR=http://env", "ENVIRONMENT_GROUP_UUID=g"},
       {StartLine("lb", "http://env", "http://api", "g", ""),
        "missing required '--instance-uuid' argument"},
       1},
      {"MUTU=no turns a given --mutu off",
       {"--role=instance", "--api-orchestrator=http://o", "--mutu"},
       {"MUTU=no"},
       {StartLine("instance", "http://o", "", "", "", false),
        "missing required '--environment-group-uuid' argument"},
       1},
      {"MUTU with blanks around Yes turns it on",
       {"--role=instance", "--api-orchestrator=http://o"},
       {"MUTU= Yes "},
       {StartLine("instance", "http://o", "", "", "", true),
        "missing required '--environment-group-uuid' argument"},
       1},
      {"role names are case-sensitive; the signature is never logged",
       {"--role=Server", "--api-orchestrator=http://o", "--signature=sig-s3cr3t"},
       {},
       {StartLine("Server", "http://o"), "Unknown role: Server"},
       1},
      {"provisioner without worker id nor totals: only the worker-id message",
       {"--role=provisioner", "--api-orchestrator=http://o"},
       {},
       {StartLine("provisioner", "http://o"), "--worker-id is required for provisioner role"},
       1},
      {"provisioner with one total missing",
       {"--role=provisioner", "--api-orchestrator=http://o", "--worker-id=w", "--total-cpu=4",
        "--total-memory=8"},
       {},
       {StartLine("provisioner", "http://o"),
        "--total-cpu, --total-memory and --total-disk are required for provisioner role"},
       1},
      {"an orchestrator URL with user information is refused without showing the password",
       {"--role=monitoring", "--api-orchestrator=http://user:s3cr3t@orchestrator"},
       {},
       {"--api-orchestrator refused: invalid orchestrator URL: user information "
        "(user:password@) is not allowed; expected http://host[:port] or https://host[:port]"},
       1},
      {"a scheme-less orchestrator URL is refused",
       {"--role=monitoring"},
       {"API_ORCHESTRATOR=orchestrator:8080"},
       {"--api-orchestrator refused: invalid orchestrator URL: the scheme must be http or "
        "https; expected http://host[:port] or https://host[:port]"},
       1},
      {"a blank variable is not empty: the text is taken as is",
       {"--role=server", "--api-orchestrator=http://o"},
       {"API_URL= "},
       {StartLine("server", "http://o", " "),
        "missing required '--environment-group-uuid' argument"},
       1},
  };
  for (const LoggedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = RunChild(WORKER_BINARY, c.args, c.env);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(LogMessages(result.err), c.messages);
    EXPECT_THAT(result.err, Not(HasSubstr("s3cr3t")));
  }
}

TEST(WorkerTest, UsageTextWhenRoleOrOrchestratorIsMissing) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"nothing at all", {}, {}},
      {"no orchestrator URL", {"--role=lb"}, {}},
      {"no role", {"--api-orchestrator=http://o"}, {"ROLE="}},
      {"empty variables do not count", {}, {"ROLE=", "API_ORCHESTRATOR="}},
      {"a boolean takes no next argument: parsing stops at false",
       {"--api-orchestrator=http://o", "--mutu", "false", "--role=lb"},
       {}},
      {"parsing stops at the first non-option",
       {"--api-orchestrator=http://o", "lb", "--role=lb"},
       {}},
      {"parsing stops after --", {"--api-orchestrator=http://o", "--", "--role=lb"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = RunChild(WORKER_BINARY, c.args, c.env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
  }
}

TEST(WorkerTest, OptionListOnHelpAndOnRefusedOptions) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;  // the parser's message before the option list, empty for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--role=lb", "-help", "--nope"}, 0, ""},
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"---role=lb"}, 2, "bad flag syntax: ---role=lb"},
      {{"--role=lb", "--api-orchestrator"}, 2, "flag needs an argument: -api-orchestrator"},
      {{"--mutu=yes"}, 2, "invalid boolean value \"yes\" for -mutu: parse error"},
      {{"--filter=zone"},
       2,
       "invalid value \"zone\" for flag -filter: invalid filter format \"zone\", expected "
       "key=value"},
      {{"--filter", "=x"}, 2, "invalid value \"=x\" for flag -filter: filter key cannot be empty"},
      {{"--filter", " =x"},
       2,
       "invalid value \" =x\" for flag -filter: filter key cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildResult result = RunChild(WORKER_BINARY, c.args, {"ROLE=lb", "API_ORCHESTRATOR=http://o"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    std::string list = std::string("Usage of ") + WORKER_BINARY + ":\n";
    std::string expected_start = c.message.empty() ? list : c.message + "\n" + list;
    EXPECT_TRUE(result.err.starts_with(expected_start)) << result.err;
    EXPECT_THAT(result.err, HasSubstr("  -role string\n    \tRole of the worker (provisioner, "
                                      "monitoring, server, lb or instance)\n"));
    EXPECT_THAT(result.err, HasSubstr("  -mutu\n    \tIs mutu flag\n"));
    EXPECT_THAT(result.err, HasSubstr("  -filter value\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("Starting worker")));
  }
}

// The run and stop sequence, with a fake worker standing in for the monitoring role.
const std::vector<std::string> kFakeRoleArgs = {"--role=monitoring", "--api-orchestrator=http://o",
                                                "--stats"};
const std::string kStatsLine =
    "[Stats] Stats server enabled (will start after role initialization)";

TEST(WorkerTest, SignalStopsTheWorkerInOrder) {
  const struct {
    int signo;
    std::string mode;
    Lines after_signal;
  } cases[] = {
      {SIGTERM,
       "",
       {"Received terminated, stopping worker", "Fake worker Stop called",
        "Fake worker Run returned"}},
      {SIGINT,
       "",
       {"Received interrupt, stopping worker", "Fake worker Stop called",
        "Fake worker Run returned"}},
      // Signals during the stop are absorbed: no second stop, no default effect.
      {SIGTERM,
       "signal-in-stop",
       {"Received terminated, stopping worker", "Fake worker Stop called",
        "Fake worker Stop signalled itself", "Fake worker Run returned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signo << ", mode " << c.mode);
    ChildProcess child(FAKE_ROLE_WORKER_BINARY, kFakeRoleArgs, {"FAKE_WORKER_MODE=" + c.mode});
    ASSERT_TRUE(child.WaitForStderr("Fake worker running\n"));
    child.Signal(c.signo);
    ChildResult result = child.Wait();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    Lines expected = {StartLine("monitoring", "http://o"), kStatsLine, "Fake worker running"};
    expected.insert(expected.end(), c.after_signal.begin(), c.after_signal.end());
    EXPECT_EQ(LogMessages(result.err), expected);
  }
}

TEST(WorkerTest, RunReturningOnItsOwnEndsWithStatusZero) {
  ChildResult result =
      RunChild(FAKE_ROLE_WORKER_BINARY, kFakeRoleArgs, {"FAKE_WORKER_MODE=returns"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(LogMessages(result.err),
            (Lines{StartLine("monitoring", "http://o"), kStatsLine, "Fake worker Run returned"}));
}

}  // namespace
}  // namespace kestovan::startup
