/*
 * Sets up an sshd on a free loopback port for one test user and logs in to it with the ssh client.
 * Start makes the user, the keys and the configuration files in the given directory, opens the
 * authorized keys file to the user, and only then launches sshd through ListeningPeer. Login later
 * relies on the client key, known_hosts file and port that Start left behind.
 */
#include "tests/support/host_peers/sshd_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/file_io.hpp"
#include "internal/base/host_fs.hpp"

extern char** environ;

namespace kestovan::host_peers {
namespace {

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("cannot read {}", path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

Result<> Run(const std::vector<std::string>& argv) {
  // Both outputs go into the error, so a failed tool explains itself in the test's message.
  auto result = harness::RunProgram(argv);
  if (result.status != 0) return Failf("{} failed: {}{}", argv[0], result.out, result.err);
  return {};
}

// The test user, with /bin/sh as its shell and a password field that does not lock it.
Result<uid_t> EnsureTestUser() {
  // An existing user is taken as it is. The uid is copied out at once because getpwnam may reuse
  // its result's storage on the next call.
  if (const passwd* user = ::getpwnam(kSshTestUser)) return user->pw_uid;
  // Another test process may add it at the same moment: look again whatever useradd said.
  harness::RunProgram({"useradd", "-M", "-s", "/bin/sh", kSshTestUser});
  if (auto unlocked = Run({"usermod", "-p", "*", kSshTestUser}); !unlocked) {
    return Fail(unlocked.error());
  }
  // This lookup, not useradd's status, decides whether the user exists.
  if (const passwd* user = ::getpwnam(kSshTestUser)) return user->pw_uid;
  return Failf("cannot create the user {}", kSshTestUser);
}

}  // namespace

Result<std::unique_ptr<SshServer>> SshServer::Start(const std::string& dir,
                                                    const std::string& authorized_keys) {
  std::unique_ptr<SshServer> server(new SshServer());
  server->dir_ = dir;
  auto uid = EnsureTestUser();
  if (!uid) return Fail(uid.error());
  for (const char* key : {"host_key", "client_key"}) {
    // The empty -N makes keys without a passphrase, so nothing has to be typed. `dir` should not
    // hold these files yet, as ssh-keygen asks before it overwrites one.
    if (auto made = Run(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", dir + "/" + key});
        !made) {
      return Fail(made.error());
    }
  }
  auto client_key = ReadText(dir + "/client_key.pub");
  auto host_key = ReadText(dir + "/host_key.pub");
  auto port = FreePort();
  if (!client_key || !host_key || !port) return Failf("cannot prepare sshd in {}", dir);
  server->client_public_key_ = *client_key;
  server->port_ = *port;
  std::ofstream(dir + "/known_hosts") << fmt::format("[127.0.0.1]:{} {}", *port, *host_key);
  std::ofstream(dir + "/sshd_config") << fmt::format(
      "ListenAddress 127.0.0.1\nPort {}\nHostKey {}/host_key\nPidFile {}/sshd.pid\n"
      "AuthorizedKeysFile {}\nAllowUsers {}\nUsePAM no\nStrictModes no\n"
      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPrintMotd no\n",
      *port, dir, dir, authorized_keys, kSshTestUser);
  // sshd reads the authorized keys with the rights of the user who logs in, so that user needs
  // access to the file.
  if (auto granted = server->GrantRead(authorized_keys); !granted) return Fail(granted.error());
  // sshd on Debian refuses to start without this privilege separation directory.
  if (auto made = MakeDirectories("/run/sshd", 0755); !made) return Fail(made.error());

  // -D keeps sshd in the foreground, so the spawned child is the server itself and can be
  // signalled and reaped; -e sends its log to standard error, and so to sshd.log.
  auto peer = ListeningPeer::Start({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
                                   dir + "/sshd.log", *port);
  if (!peer) return Fail(peer.error());
  server->peer_ = std::move(*peer);
  return server;
}

SshServer::~SshServer() = default;

Result<> SshServer::GrantRead(const std::string& path) const {
  const passwd* user = ::getpwnam(kSshTestUser);
  // A group of -1 leaves the file's group unchanged.
  if (user == nullptr || ::chown(path.c_str(), user->pw_uid, static_cast<gid_t>(-1)) != 0) {
    return Failf("cannot hand {} to {}", path, kSshTestUser);
  }
  // Every directory above the file must let the user through.
  for (auto dir = std::filesystem::path(path).parent_path(); dir != dir.parent_path();
       dir = dir.parent_path()) {
    // The walk ends at the root, which is its own parent and is not visited: for /tmp/x/keys it
    // looks at /tmp/x and /tmp.
    struct stat st {};
    // Only the search bit for others is added, so 0700 becomes 0701: the user can pass through but
    // not list the directory.
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
  }
  return {};
}

harness::ProgramResult SshServer::Login(const std::string& remote_command) const {
  // The developer's own ssh configuration is left out by -F /dev/null, and only the client key
  // made by Start is offered. BatchMode makes ssh fail instead of prompting. ssh exits with the
  // remote command's status, or with 255 for an error of its own.
  return harness::RunProgram(
      {"ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts", "-o",
       "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
       "ConnectTimeout=20", "-p", std::to_string(port_), "-i", dir_ + "/client_key",
       std::string(kSshTestUser) + "@127.0.0.1", remote_command});
}

}  // namespace kestovan::host_peers
