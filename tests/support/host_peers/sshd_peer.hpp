// tests/support/host_peers/sshd_peer.hpp
//
// Tests only: Debian's sshd on 127.0.0.1 with a configuration, host key and client key of its
// own (in a directory the test owns), reading a given authorized-keys file for one test user
// whose login shell is /bin/sh (created when missing). Login() runs the system ssh client
// against it with strict host-key checking. The daemon is stopped by its pid when the object
// goes. Needs root (a user account, and sshd reads the keys file as that user).
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/host_peers/listening_peer.hpp"

namespace kestovan::host_peers {

inline constexpr char kSshTestUser[] = "kestovan-sshtest";

class SshServer {
 public:
  // Starts sshd for `authorized_keys` (made readable by the test user) with its files in
  // `dir`, and waits until it accepts connections.
  static Result<std::unique_ptr<SshServer>> Start(const std::string& dir,
                                                  const std::string& authorized_keys);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // The public key (authorized-keys form) of the client key that Login() uses.
  const std::string& client_public_key() const { return client_public_key_; }
  // Gives the test user read access to `path` again (after the file was replaced).
  Result<> GrantRead(const std::string& path) const;
  // ssh -p PORT kestovan-sshtest@127.0.0.1 <remote_command>.
  harness::ProgramResult Login(const std::string& remote_command) const;

 private:
  SshServer() = default;
  std::string dir_;
  std::string client_public_key_;
  int port_ = 0;
  std::unique_ptr<ListeningPeer> peer_;
};

}  // namespace kestovan::host_peers
