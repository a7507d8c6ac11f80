// The keys file as the real sshd reads it: a login runs exactly the forced relay command, and
// the "from" restriction of an instance's lines keeps out a login from elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/sshrule/sshrule.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/host_peers/sshd_peer.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::sshrule {
namespace {

TEST(SshdLoginTest, ALoginRunsTheForcedRelayCommandOnlyFromTheAllowedSource) {
  KESTOVAN_REQUIRE_PEER(host_peers::RootMissing("starting sshd for a test user"));
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("/usr/sbin/sshd", "openssh-server"));
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("ssh", "openssh-client"));
  test_support::TempDir dir("kestovan-sshd");
  ::chmod(dir.path().c_str(), 0755);
  const std::string relay = (dir / "relay").string();
  std::ofstream(relay) << "#!/bin/sh\necho \"relay $* [$SSH_ORIGINAL_COMMAND]\"\n";
  ::chmod(relay.c_str(), 0755);
  const SSHRule rule(Settings{(dir / "data/ssh").string(), relay});

  // The keys file must exist before sshd starts; the client key is made by the server helper.
  ASSERT_TRUE(rule.UpdateLbAuthorizedKeys({}));
  auto server = host_peers::SshServer::Start(dir.path().string(), rule.settings().KeysFile());
  ASSERT_TRUE(server) << server.error().message();

  Params lb_access;
  lb_access.PublicIp = "127.0.0.1";
  lb_access.PublicKey = (*server)->client_public_key();
  lb_access.SshUuid = "u1";
  ASSERT_TRUE(rule.UpdateLbAuthorizedKeys({lb_access}));
  ASSERT_TRUE((*server)->GrantRead(rule.settings().KeysFile()));
  auto login = (*server)->Login("id; touch /tmp/should-not-run");
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "relay  [id; touch /tmp/should-not-run]\n") << login.err;

  Params instance_access;
  instance_access.PublicKey = (*server)->client_public_key();
  instance_access.ContainerId = "c1";
  ASSERT_TRUE(rule.UpdateInstanceAuthorizedKeys({instance_access}));
  ASSERT_TRUE((*server)->GrantRead(rule.settings().KeysFile()));
  auto refused = (*server)->Login("id");
  EXPECT_EQ(refused.status, 255) << refused.out;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace kestovan::sshrule
