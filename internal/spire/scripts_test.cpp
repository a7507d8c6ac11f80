/*
 * Runs the launch scripts of the agent and the server as real shell scripts in the fixture's
 * directory and compares what they recorded. Each script appends its arguments to one shared file,
 * so a test sees both which commands ran and in what order. The later tests feed topologies to the
 * reset logic, which keeps the known servers in an info file and resets the agent when they
 * change. A fresh client is made where memory inside the client must be told apart from what the
 * file keeps.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/spire/spire.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/spire/spire_test_fixture.hpp"

namespace kestovan::spire::testing {
namespace {

// A sudo stand-in first on PATH that records its arguments and runs them as real sudo does
// (without arguments it fails with its usage text), and launch scripts that record theirs.
class SpireScriptsTest : public SpireTest {
 protected:
  // The base set-up has to come first, as the scripts are written into its directory.
  void SetUp() override {
    SpireTest::SetUp();
    // A switch inherited from the environment would keep the scripts from running.
    unsetenv("IGNORE_RUN_SPIRE_AGENT");
    unsetenv("IGNORE_RUN_SPIRE_SERVER");
    std::filesystem::create_directories(dir_ / "bin");
    // After recording, exec replaces the shell with the given command, so its exit status and
    // standard error reach the caller unchanged.
    Script("bin/sudo",
           "echo \"sudo $*\" >> '" + calls() +
               "'\n[ $# -eq 0 ] && { echo 'usage: sudo -h' >&2; exit 1; }\nexec \"$@\"\n");
    Script("agent", "echo \"agent $*\" >> '" + calls() + "'\n");
    Script("server", "echo 'no server here' >&2; exit 2\n");
    // The directory goes in front, so "sudo" resolves to the script above while the shell's other
    // tools are still found.
    setenv("PATH", ((dir_ / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
  }
  void Script(const std::string& name, const std::string& body) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary and closes at the end of the statement, so the script is
    // completely written before it is run. Writing a name again replaces its body.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  std::string calls() const { return (dir_ / "calls").string(); }
  std::string Calls() const { return Slurp(calls()); }
};

TEST_F(SpireScriptsTest, TheAgentScriptRunsThroughSudoWithResetWhenAsked) {
  ASSERT_TRUE(client().RunAgent(false));
  ASSERT_TRUE(client().RunAgent(true));
  const std::string agent = (dir_ / "agent").string();
  // Without a reset the script gets no arguments, and "agent $*" leaves a blank before the line
  // break: "agent ".
  EXPECT_EQ(Calls(), "sudo " + agent + "\nagent \nsudo " + agent + " reset\nagent reset\n");
}

TEST_F(SpireScriptsTest, FailuresCarryTheRunnerErrorAndStandardError) {
  auto server = client().RunServer();
  ASSERT_FALSE(server);
  // The message joins the exit status and the script's standard error, line break included.
  EXPECT_EQ(server.error().message(), "exit status 2: no server here\n");

  // With no script configured, sudo gets no arguments at all and fails with its usage text.
  Settings empty_script;
  Client without_script(empty_script, Options{(dir_ / "info.yml").string()});
  auto agent = without_script.RunAgent(false);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "exit status 1: usage: sudo -h\n");
}

// An ignored run counts as success. Two agent lines are expected because the reset passes through
// the same switch as RunAgent.
TEST_F(SpireScriptsTest, TheIgnoreSwitchesRunNothing) {
  setenv("IGNORE_RUN_SPIRE_AGENT", "1", 1);
  setenv("IGNORE_RUN_SPIRE_SERVER", "yes", 1);
  test_support::LogCapture log;
  EXPECT_TRUE(client().RunAgent(true));
  EXPECT_TRUE(client().RunServer());
  EXPECT_TRUE(client().ResetAgentIfNeeded({}));
  EXPECT_EQ(log.CountContaining("[SPIRE] Ignoring spire agent launch script"), 2u);
  EXPECT_TRUE(log.Contains("[SPIRE] Ignoring spire server launch script"));
  EXPECT_FALSE(std::filesystem::exists(calls()));
  // An ignored reset does not record the servers either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spire-server-info.yml"));
}

openapi::GetTopologyResponseServer Server(std::string private_ip, std::string key) {
  openapi::GetTopologyResponseServer server;
  server.PrivateIp = std::move(private_ip);
  server.WireguardPublicKey = std::move(key);
  return server;
}

TEST_F(SpireScriptsTest, TheAgentIsResetOnlyWhenTheServersChange) {
  const std::string reset = "sudo " + (dir_ / "agent").string() + " reset\nagent reset\n";
  const std::string info = (dir_ / "spire-server-info.yml").string();
  // No info file exists yet, so even a topology without servers resets the agent; the file then
  // holds a single line break.
  ASSERT_TRUE(client().ResetAgentIfNeeded({}));
  EXPECT_EQ(Slurp(info), "\n");
  EXPECT_EQ(Calls(), reset);

  openapi::GetTopologyResponse topology;
  topology.ServerInstances = {Server("10.0.0.2", "KEY2"), Server("10.0.0.1", "OLD"),
                              Server("10.0.0.1", "KEY1")};
  test_support::LogCapture log;
  ASSERT_TRUE(client().ResetAgentIfNeeded(topology));
  EXPECT_EQ(Slurp(info), "\n\"10.0.0.1\":\"KEY1\"\n\n\"10.0.0.2\":\"KEY2\"\n\n");
  EXPECT_TRUE(
      log.Contains("[SPIRE] Force reset spire agent after spire server has been replaced."));
  // The same topology again adds no reset, so the calls still show two.
  ASSERT_TRUE(client().ResetAgentIfNeeded(topology));
  EXPECT_EQ(Calls(), reset + reset);
}

// A reset that failed is owed: the next topology, with the same servers, resets again; a new
// client, as after a restart of the worker, owes nothing.
TEST_F(SpireScriptsTest, AFailedResetIsRetriedAtTheNextUnchangedTopology) {
  // While this marker file exists the agent script removes it and fails, so exactly one run fails
  // each time the marker is created.
  const std::string once = (dir_ / "agent.fail-once").string();
  Script("agent", "[ -e '" + once + "' ] && { rm '" + once + "'; echo \"agent $* failed\" >> '" +
                      calls() + "'; echo 'agent down' >&2; exit 1; }\necho \"agent $*\" >> '" +
                      calls() + "'\n");
  const std::string sudo = "sudo " + (dir_ / "agent").string() + " reset\n";
  openapi::GetTopologyResponse topology;
  topology.ServerInstances = {Server("10.0.0.1", "KEY1")};
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "same client");
    // Each pass starts without the info file, the recorded calls and the client, so nothing is
    // carried over from the pass before.
    std::filesystem::remove(dir_ / "spire-server-info.yml");
    std::filesystem::remove(calls());
    client_.reset();
    std::ofstream{once};
    auto failed = client().ResetAgentIfNeeded(topology);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "exit status 1: agent down\n");
    EXPECT_EQ(Calls(), sudo + "agent reset failed\n");

    // Dropping the client drops the reset it still owed.
    if (restart) client_.reset();
    ASSERT_TRUE(client().ResetAgentIfNeeded(topology));
    ASSERT_TRUE(client().ResetAgentIfNeeded(topology));
    // The same client retries once, and its third call adds nothing. The restarted one finds the
    // servers unchanged and runs no script.
    EXPECT_EQ(Calls(), sudo + "agent reset failed\n" + (restart ? "" : sudo + "agent reset\n"));
  }
}

// Each server stays one line of a double-quoted key and value, whatever they hold; read as a
// JSON member, the line gives the values back.
TEST_F(SpireScriptsTest, ServerValuesStayQuotedScalarsOfOneLineEach) {
  openapi::GetTopologyResponse topology;
  // Quotes, line breaks and a backslash are the characters that could end a quoted value early or
  // start a new line.
  topology.ServerInstances = {Server("10.0.0.1\"\nevil: \"x", "K\\\"\n- injected"),
                              Server("10.0.0.2", "it's: {a}")};
  ASSERT_TRUE(client().ResetAgentIfNeeded(topology));
  std::istringstream content(Slurp(dir_ / "spire-server-info.yml"));
  std::vector<nlohmann::json> members;
  for (std::string line; std::getline(content, line);) {
    // Braces around the line make it a JSON object of one member, and parse throws if the quoting
    // is broken.
    if (!line.empty()) members.push_back(nlohmann::json::parse("{" + line + "}"));
  }
  // An unescaped line break would have split a server over several lines.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], (nlohmann::json{{"10.0.0.1\"\nevil: \"x", "K\\\"\n- injected"}}));
  EXPECT_EQ(members[1], (nlohmann::json{{"10.0.0.2", "it's: {a}"}}));
}

}  // namespace
}  // namespace kestovan::spire::testing
