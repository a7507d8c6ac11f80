/*
 * Starts a server program with posix_spawn and polls its port until a connection succeeds, the
 * program exits or the time runs out. The child's pid is the object's only state: positive while
 * there is a child to signal and reap, -1 otherwise.
 */
#include "tests/support/host_peers/listening_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/file_io.hpp"

// Passed to posix_spawn, so the program inherits the test's environment.
extern char** environ;

namespace kestovan::host_peers {
namespace {

bool Accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

Result<int> FreePort() {
  // Port 0 in the zeroed address lets the kernel choose a port, and getsockname reads it back. The
  // socket does not outlive this function, so the program can bind the port, but so could another
  // process in between.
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

Result<std::unique_ptr<ListeningPeer>> ListeningPeer::Start(const std::vector<std::string>& argv,
                                                            const std::string& log_path, int port) {
  std::unique_ptr<ListeningPeer> peer(new ListeningPeer());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // File actions run in order: output 1 must already be the log when 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not change the strings; they point into `argv`,
  // which must not be empty.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&peer->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so `rc` is read rather than errno.
  if (rc != 0) return Failf("cannot start {}: {}", argv[0], std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(port)) {
    int status = 0;
    if (::waitpid(peer->pid_, &status, WNOHANG) == peer->pid_) {
      // The child is already reaped, so the destructor must not signal or wait for a pid that the
      // system may have given to another process.
      peer->pid_ = -1;
      return Failf("{} exited: {}", argv[0], ReadLog(log_path));
    }
    // Returning destroys `peer`, which ends the program that is still running.
    if (std::chrono::steady_clock::now() > deadline) return Failf("{} does not listen", argv[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return peer;
}

void ListeningPeer::Signal(int signo) {
  // The check matters because kill() with -1 would signal every process it may reach.
  if (pid_ > 0) ::kill(pid_, signo);
}

ListeningPeer::~ListeningPeer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A wait interrupted by a signal is repeated, so the child is not left as a zombie; this blocks
  // until the program ends.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kestovan::host_peers
