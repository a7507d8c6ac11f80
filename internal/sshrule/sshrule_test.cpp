/*
 * Runs the writers against a temporary directory and compares the files they leave byte for byte,
 * together with permission bits, error texts and log lines. The fixture passes explicit settings,
 * so these tests do not depend on the environment; LoadSettings has a test of its own that changes
 * it. The mapping test with special characters parses the JSON back instead of comparing bytes,
 * and the last test gives each rendered key line to the real ssh-keygen.
 */
#include "internal/sshrule/sshrule.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/host_peers/require.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::sshrule {
namespace {

constexpr char kRelay[] = "/usr/local/bin/kestovan-ssh";

// A missing file reads as "" just like an empty one, so an expectation of "" means something only
// after the writer has reported success.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. `st` starts
// zeroed, so a path that cannot be read gives mode 0, which no expectation here accepts.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// `dir_` must stay declared before `rule_`, whose initializer uses it. The fixture does not create
// "data/ssh", so the writers have to make both levels themselves.
class SshRuleTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  SSHRule rule_{Settings{(dir_ / "data/ssh").string(), kRelay}};
  const Settings& settings() const { return rule_.settings(); }
};

Params LbAccess(std::string ip, std::string key, std::string ssh_uuid) {
  Params p;
  p.PublicIp = std::move(ip);
  p.PublicKey = std::move(key);
  p.SshUuid = std::move(ssh_uuid);
  return p;
}

// The fixed uuid holds a "-", which lets the mapping test see it cut to "ab12". The private
// address and command stay empty, so a mapping test has to fill them in.
Params InstanceAccess(std::string key, std::string container) {
  Params p;
  p.PublicKey = std::move(key);
  p.ContainerId = std::move(container);
  p.SshUuid = "ab12-cd34";
  return p;
}

// Of four accesses two give lines: the second lacks its uuid and the third its address. The first
// key's line feed and the fourth key's leading spaces must be gone, and the fourth shows that a
// network is accepted as a source.
TEST_F(SshRuleTest, LoadBalancerLinesFollowTheListAndNeedAddressKeyAndAccess) {
  ASSERT_TRUE(rule_.UpdateLbAuthorizedKeys({
      LbAccess("203.0.113.7", "ssh-ed25519 AAAAkey1 user@a\n", "u1"),
      LbAccess("203.0.113.8", "ssh-ed25519 AAAAkey2", ""),
      LbAccess("", "ssh-ed25519 AAAAkey3", "u3"),
      LbAccess("2001:db8::/64", "  ssh-ed25519 AAAAkey4", "u4"),
  }));
  EXPECT_EQ(Slurp(settings().KeysFile()),
            "command=\"/usr/local/bin/kestovan-ssh\",no-port-forwarding,no-X11-forwarding,"
            "from=\"203.0.113.7\" ssh-ed25519 AAAAkey1 user@a\n"
            "command=\"/usr/local/bin/kestovan-ssh\",no-port-forwarding,no-X11-forwarding,"
            "from=\"2001:db8::/64\" ssh-ed25519 AAAAkey4\n");
  EXPECT_EQ(ModeOf(settings().KeysFile()), 0600u);
  EXPECT_EQ(ModeOf(settings().SshDir), 0755u);
}

// The key with a line feed joins the first group, which collects c1, c2 and the repeated c1. The
// second key keeps its place after the first, and the key whose only access has no container gets
// no line.
TEST_F(SshRuleTest, InstanceLinesGroupTheContainersOfOneKey) {
  ASSERT_TRUE(rule_.UpdateInstanceAuthorizedKeys({
      InstanceAccess("ssh-ed25519 AAAAkey1", "c1"),
      InstanceAccess("ssh-ed25519 AAAAkey2", "c3"),
      InstanceAccess("ssh-ed25519 AAAAkey1\n", "c2"),
      InstanceAccess("ssh-ed25519 AAAAkey1", "c1"),
      InstanceAccess("ssh-ed25519 AAAAkey5", ""),
  }));
  EXPECT_EQ(Slurp(settings().KeysFile()),
            "command=\"/usr/local/bin/kestovan-ssh --allow c1,c2,c1\",no-port-forwarding,"
            "no-X11-forwarding,from=\"172.24.0.0/16\" ssh-ed25519 AAAAkey1\n"
            "command=\"/usr/local/bin/kestovan-ssh --allow c3\",no-port-forwarding,"
            "no-X11-forwarding,from=\"172.24.0.0/16\" ssh-ed25519 AAAAkey2\n");
  EXPECT_EQ(ModeOf(settings().KeysFile()), 0600u);
}

TEST_F(SshRuleTest, AnEmptyListClosesEveryAccess) {
  // A line is written first, so that the empty file expected below proves a replacement and not
  // merely a file that never had content.
  ASSERT_TRUE(rule_.UpdateLbAuthorizedKeys({LbAccess("203.0.113.7", "ssh-ed25519 AAAA", "u")}));
  ASSERT_TRUE(rule_.UpdateMapping({}));
  ASSERT_TRUE(rule_.UpdateLbAuthorizedKeys({}));
  EXPECT_EQ(Slurp(settings().KeysFile()), "");
  EXPECT_EQ(Slurp(settings().MappingFile()), "[]");
  ASSERT_TRUE(rule_.UpdateInstanceAuthorizedKeys({}));
  EXPECT_EQ(Slurp(settings().KeysFile()), "");
}

// The entry without a command sits between the two others and must vanish without leaving a gap.
// Both remaining uuids end up as "ab12", one by cutting and one because it has no "-". The exact
// text also pins the field order and the compact form.
TEST_F(SshRuleTest, MappingCutsTheAccessUuidAndLeavesOutAnEmptyServiceType) {
  Params full = InstanceAccess("key", "c1");
  full.InstancePrivateIp = "10.1.0.4";
  full.Command = "/bin/sh";
  full.ServiceType = "web";
  Params plain = full;
  plain.SshUuid = "ab12";
  plain.ServiceType = "";
  Params no_command = full;
  no_command.Command = "";
  ASSERT_TRUE(rule_.UpdateMapping({full, no_command, plain}));
  EXPECT_EQ(Slurp(settings().MappingFile()),
            R"([{"sshUuid":"ab12","privateIp":"10.1.0.4","containerId":"c1","command":"/bin/sh",)"
            R"("serviceType":"web"},{"sshUuid":"ab12","privateIp":"10.1.0.4","containerId":"c1",)"
            R"("command":"/bin/sh"}])");
  EXPECT_EQ(ModeOf(settings().MappingFile()), 0644u);
}

TEST_F(SshRuleTest, ADirectoryThatCannotBeMadeFailsEachWriterWithItsOwnText) {
  // A regular file in the directory's place makes creation fail even for root, whom permission
  // bits would not stop. The temporary stream closes at the end of the statement, so the file
  // exists before the writers run.
  std::ofstream(dir_ / "data") << "a file where the directory should be";
  // The cause names "data", the component that is in the way, and not the full "data/ssh". It is
  // the same for all three writers, so only the prefix tells them apart.
  const std::string cause = "mkdir " + (dir_ / "data").string() + ": not a directory";
  auto lb = rule_.UpdateLbAuthorizedKeys({});
  auto instance = rule_.UpdateInstanceAuthorizedKeys({});
  auto mapping = rule_.UpdateMapping({});
  ASSERT_FALSE(lb);
  ASSERT_FALSE(instance);
  ASSERT_FALSE(mapping);
  EXPECT_EQ(lb.error().message(), "failed to create ssh directory: " + cause);
  EXPECT_EQ(instance.error().message(), "failed to create .ssh directory: " + cause);
  EXPECT_EQ(mapping.error().message(), "failed to create mapping directory: " + cause);
}

TEST_F(SshRuleTest, HostileValuesNeverReachTheKeysFile) {
  // Each string holds at least one character that LineBreaker rejects: line feed, quote,
  // backslash, CR and NUL. The last needs its length of 3, since a plain literal would end at the
  // NUL and leave just "x".
  const std::string hostile[] = {
      "x\ncommand=\"/bin/sh\" ssh-ed25519 AAAAevil", "x\"", "x\\", "x\r", std::string("x\0y", 3),
  };
  for (const std::string& bad : hostile) {
    // A new capture for each value, so the counts below start from zero every round.
    test_support::LogCapture log;
    const Params good = LbAccess("203.0.113.7", "ssh-ed25519 AAAAgood", "good");
    // The " tail" keeps the character inside the key, where trimming the ends cannot remove it.
    // The two bad addresses fail the address check and the bad key fails LineBreaker, which makes
    // three log lines; the good access after them must still get its line.
    ASSERT_TRUE(rule_.UpdateLbAuthorizedKeys({
        LbAccess("203.0.113.9" + bad, "ssh-ed25519 AAAAbad", "bad-ip"),
        LbAccess("203.0.113.9", "ssh-ed25519 AAAAbad" + bad + " tail", "bad-key"),
        LbAccess("$(id)", "ssh-ed25519 AAAAbad", "shell-ip"),
        good,
    }));
    EXPECT_EQ(Slurp(settings().KeysFile()),
              "command=\"/usr/local/bin/kestovan-ssh\",no-port-forwarding,no-X11-forwarding,"
              "from=\"203.0.113.7\" ssh-ed25519 AAAAgood\n");
    EXPECT_EQ(log.CountContaining("[SSH] Ignoring access "), 3u) << log.Joined();

    // Four of the rejected entries share the good key, so its group must hold c1 alone. The ids
    // fail on ";", "$" or a space as well as on the characters above.
    ASSERT_TRUE(rule_.UpdateInstanceAuthorizedKeys({
        InstanceAccess("ssh-ed25519 AAAAgood", "c1" + bad),
        InstanceAccess("ssh-ed25519 AAAAgood", "c1;id"),
        InstanceAccess("ssh-ed25519 AAAAgood", "$(touch /tmp/pwned)"),
        InstanceAccess("ssh-ed25519 AAAAgood", "c1 --allow c9"),
        InstanceAccess("ssh-ed25519 AAAAbad" + bad + " tail", "c2"),
        InstanceAccess("ssh-ed25519 AAAAgood", "c1"),
    }));
    EXPECT_EQ(Slurp(settings().KeysFile()),
              "command=\"/usr/local/bin/kestovan-ssh --allow c1\",no-port-forwarding,"
              "no-X11-forwarding,from=\"172.24.0.0/16\" ssh-ed25519 AAAAgood\n");
    // The capture still holds the three lines of the first writer; five rejections here bring it
    // to 8.
    EXPECT_EQ(log.CountContaining("[SSH] Ignoring access "), 8u) << log.Joined();
  }
}

// Quotes, brackets, line feeds and backslashes must come back unchanged after parsing, and the
// list must still have one entry. The uuid is cut at its "-", which leaves the line feed before it
// in place.
TEST_F(SshRuleTest, HostileValuesInTheMappingStayDataOfTheirOwnField) {
  Params access = InstanceAccess("key", "c1");
  access.SshUuid = "u\"1\n-x";
  access.InstancePrivateIp = "10.1.0.4\"]";
  access.Command = "sh -c \"$(id)\"\n\\";
  access.ServiceType = "web\u2028";
  ASSERT_TRUE(rule_.UpdateMapping({access}));
  const auto parsed = nlohmann::json::parse(Slurp(settings().MappingFile()));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["sshUuid"], "u\"1\n");
  EXPECT_EQ(parsed[0]["privateIp"], access.InstancePrivateIp);
  EXPECT_EQ(parsed[0]["command"], access.Command);
  EXPECT_EQ(parsed[0]["serviceType"], access.ServiceType);
}

// Calls LoadSettings directly, because a default SSHRule keeps the settings of its first use and
// could show one case only. The cases tell a variable set to "" from an unset one: the first gives
// "/ssh", the second falls back to HOME.
TEST(SshRuleSettingsTest, DirectoryAndRelayFromTheEnvironment) {
  struct Case {
    const char* data_dir;  // nullptr: unset
    const char* relay;
    std::string want_dir;
    std::string want_relay;
  };
  const Case cases[] = {
      {"/srv/kestovan", nullptr, "/srv/kestovan/ssh", "/usr/local/bin/kestovan-ssh"},
      {"", "/opt/relay", "/ssh", "/opt/relay"},
      {nullptr, "", "/home/tester/ssh", ""},
  };
  for (const auto& c : cases) {
    setenv("HOME", "/home/tester", 1);
    c.data_dir ? setenv("KESTOVAN_DATA_DIR", c.data_dir, 1) : unsetenv("KESTOVAN_DATA_DIR");
    c.relay ? setenv("SSH_RELAY_BIN_FILE", c.relay, 1) : unsetenv("SSH_RELAY_BIN_FILE");
    const Settings settings = LoadSettings();
    EXPECT_EQ(settings.SshDir, c.want_dir);
    EXPECT_EQ(settings.RelayProgram, c.want_relay);
    EXPECT_EQ(settings.KeysFile(), c.want_dir + "/dev_authorized_keys");
    EXPECT_EQ(settings.MappingFile(), c.want_dir + "/mapping.json");
  }
}

// Every line the writers render is one that the OpenSSH parser reads, options included.
TEST_F(SshRuleTest, EveryRenderedLineIsReadBySshKeygen) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("ssh-keygen", "openssh-client"));
  const std::string key_path = (dir_ / "user_key").string();
  // The empty passphrase after "-N" keeps ssh-keygen from asking for one, and the "-C" text is
  // what the last expectation looks for.
  auto made = harness::RunProgram(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "user@example", "-f", key_path});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string key = Slurp(key_path + ".pub");

  std::vector<std::string> lines;
  // Appends to `lines` and must run after each writer, since the second one replaces the file of
  // the first.
  auto collect = [&] {
    std::istringstream content(Slurp(settings().KeysFile()));
    for (std::string line; std::getline(content, line);) lines.push_back(line);
  };
  ASSERT_TRUE(rule_.UpdateLbAuthorizedKeys(
      {LbAccess("203.0.113.7", key, "u1"), LbAccess("2001:db8::/64", key, "u2")}));
  collect();
  ASSERT_TRUE(rule_.UpdateInstanceAuthorizedKeys(
      {InstanceAccess(key, "web-1.a_b"), InstanceAccess(key, "db-2")}));
  collect();
  // Two load-balancer lines, one per access, and one instance line, because both containers share
  // the key.
  ASSERT_EQ(lines.size(), 3u);
  // ssh-keygen skips bad lines silently when a good one is present: one line per file.
  for (const std::string& line : lines) {
    const std::string one_line = (dir_ / "one_line").string();
    // The temporary stream is closed, and so flushed, at the end of the statement, before
    // ssh-keygen opens the file.
    std::ofstream(one_line) << line << "\n";
    auto read = harness::RunProgram({"ssh-keygen", "-l", "-f", one_line});
    EXPECT_EQ(read.status, 0) << line << "\n" << read.err;
    // Finding the key's comment and type shows that the key itself was recognized behind the
    // options.
    EXPECT_NE(read.out.find("user@example (ED25519)"), std::string::npos) << read.out;
  }
}

}  // namespace
}  // namespace kestovan::sshrule
