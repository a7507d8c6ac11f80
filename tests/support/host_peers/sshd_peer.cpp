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
  auto result = harness::RunProgram(argv);
  if (result.status != 0) return Failf("{} failed: {}{}", argv[0], result.out, result.err);
  return {};
}

// The test user, with /bin/sh as its shell and a password field that does not lock it.
Result<uid_t> EnsureTestUser() {
  if (const passwd* user = ::getpwnam(kSshTestUser)) return user->pw_uid;
  // Another test process may add it at the same moment: look again whatever useradd said.
  harness::RunProgram({"useradd", "-M", "-s", "/bin/sh", kSshTestUser});
  if (auto unlocked = Run({"usermod", "-p", "*", kSshTestUser}); !unlocked) {
    return Fail(unlocked.error());
  }
  if (const passwd* user = ::getpwnam(kSshTestUser)) return user->pw_uid;
  return Failf("cannot create the user {}", kSshTestUser);
}

// A port on 127.0.0.1 that was free a moment ago.
Result<int> FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Failf("no free port: {}", std::strerror(errno));
  }
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Result<std::unique_ptr<SshServer>> SshServer::Start(const std::string& dir,
                                                    const std::string& authorized_keys) {
  std::unique_ptr<SshServer> server(new SshServer());
  server->dir_ = dir;
  auto uid = EnsureTestUser();
  if (!uid) return Fail(uid.error());
  for (const char* key : {"host_key", "client_key"}) {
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
  if (auto granted = server->GrantRead(authorized_keys); !granted) return Fail(granted.error());
  if (auto made = MakeDirectories("/run/sshd", 0755); !made) return Fail(made.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = dir + "/sshd.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string config = dir + "/sshd_config";
  const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
  const int rc = ::posix_spawn(&server->pid_, argv[0], &actions, nullptr,
                               const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Failf("cannot start sshd: {}", std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(server->port_)) {
    int status = 0;
    if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
      server->pid_ = -1;
      return Failf("sshd exited: {}", ReadText(log).value_or(""));
    }
    if (std::chrono::steady_clock::now() > deadline) return Failf("sshd does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server;
}

SshServer::~SshServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<> SshServer::GrantRead(const std::string& path) const {
  const passwd* user = ::getpwnam(kSshTestUser);
  if (user == nullptr || ::chown(path.c_str(), user->pw_uid, static_cast<gid_t>(-1)) != 0) {
    return Failf("cannot hand {} to {}", path, kSshTestUser);
  }
  // Every directory above the file must let the user through.
  for (auto dir = std::filesystem::path(path).parent_path(); dir != dir.parent_path();
       dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
  }
  return {};
}

harness::ProgramResult SshServer::Login(const std::string& remote_command) const {
  return harness::RunProgram(
      {"ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts", "-o",
       "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
       "ConnectTimeout=20", "-p", std::to_string(port_), "-i", dir_ + "/client_key",
       std::string(kSshTestUser) + "@127.0.0.1", remote_command});
}

}  // namespace kestovan::host_peers
