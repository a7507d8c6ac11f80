// tests/support/host_peers/tls_peer.hpp
//
// Tests only: `openssl s_server` on 127.0.0.1 that requires a client certificate (-Verify 1)
// signed by a CA of its own, and answers every request that passes with its status page
// (-www). The CA, the server certificate (for IP 127.0.0.1) and a client certificate with its
// key are made by openssl in a directory the test owns.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "tests/support/host_peers/listening_peer.hpp"

namespace kestovan::host_peers {

class TlsServer {
 public:
  static Result<std::unique_ptr<TlsServer>> Start(const std::string& dir);

  std::string Url(const std::string& path) const;
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string client_cert_file() const { return dir_ + "/client.pem"; }
  std::string client_key_file() const { return dir_ + "/client.key"; }

 private:
  TlsServer() = default;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ListeningPeer> peer_;
};

}  // namespace kestovan::host_peers
