// tests/support/host_peers/listening_peer.hpp
//
// Tests only: a host program that serves on a port of 127.0.0.1 (sshd, openssl s_server),
// run as a child with standard input on /dev/null and both outputs appended to a log file.
// Start returns once the port accepts connections, or fails with the log when the program
// exits first or does not listen within 20 s. The program is ended with SIGTERM and reaped
// when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::host_peers {

// A port on 127.0.0.1 that was free a moment ago.
Result<int> FreePort();

class ListeningPeer {
 public:
  // Runs `argv` (argv[0] a path) and waits until 127.0.0.1:`port` accepts connections.
  static Result<std::unique_ptr<ListeningPeer>> Start(const std::vector<std::string>& argv,
                                                      const std::string& log_path, int port);
  ~ListeningPeer();
  ListeningPeer(const ListeningPeer&) = delete;
  // Sends `signo` to the program (SIGHUP: reload its configuration).
  void Signal(int signo);
  ListeningPeer& operator=(const ListeningPeer&) = delete;

 private:
  ListeningPeer() = default;
  pid_t pid_ = -1;
};

}  // namespace kestovan::host_peers
