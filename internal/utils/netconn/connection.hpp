// internal/utils/netconn/connection.hpp
//
// A client's stream connection to a server, in clear text or under TLS, for the worker's own
// HTTP/1.1 and HTTP/2 clients. The socket is nonblocking: Read and Write never block, they say
// what the socket must be ready for before they can move a byte (Io::wait), and the caller
// waits through Wait with its deadline and waker. Dialing and the TLS handshake wait the same
// way, so each of them ends at the caller's deadline or wake-up.
//
// TLS always verifies the server: its chain against the system's roots (plus an optional CA
// file), and its name, or its IP address for an IP literal, against `host`; SNI names a host
// name. A client certificate is presented when given. ALPN is offered when asked for.
//
// Errors say what failed on which peer, Go-like: "dial unix /run/x.sock: connect: no such file
// or directory", "dial tcp 127.0.0.1:1: connect: connection refused" (kind kErrno), "lookup
// h: ...", "tls: certificate verification failed: ...", "read: connection reset by peer", and
// waits that end are the kTimeout and kCanceled errors of wait.hpp behind the same prefix.
// A connection is used by one thread at a time; nothing raises SIGPIPE.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/file_io.hpp"
#include "internal/utils/netconn/tls_contexts.hpp"
#include "internal/utils/netconn/wait.hpp"

namespace kestovan::netconn {

// What one Read or Write did: moved `bytes`; or moved none and waits until the socket is ready
// for `wait` (POLLIN, POLLOUT); or, for a Read, found the end of the stream (`end`).
struct Io {
  size_t bytes = 0;
  short wait = 0;
  bool end = false;
};

struct TlsOptions {
  std::string host;  // the name or IP literal (without brackets) the server must prove
  TlsFiles files{};
  std::string alpn{};  // the protocols offered, in ALPN's wire form ("\x02h2"); empty: none
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> DialUnix(const std::string& path, const Until& until);
  // Resolves `host` (a name or an IP literal without brackets) and connects to the first of its
  // addresses that accepts.
  static Result<std::unique_ptr<Connection>> DialTcp(const std::string& host, uint16_t port,
                                                     const Until& until);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs the TLS handshake; from then on Read and Write go through TLS.
  Result<> StartTls(const TlsOptions& options, const Until& until);
  // The protocol the server chose through ALPN, or empty.
  std::string_view AlpnProtocol() const;

  int fd() const { return socket_.get(); }
  Result<Io> Read(std::span<char> into);
  Result<Io> Write(std::string_view bytes);
  Result<> Wait(short events, const Until& until) const { return WaitFor(fd(), events, until); }

  // For a connection kept idle between requests: true while the server has neither closed it
  // nor sent anything (which no request asked for).
  bool Idle();

 private:
  explicit Connection(int fd) : socket_(fd) {}
  static Result<std::unique_ptr<Connection>> Dial(const sockaddr* address, socklen_t length,
                                                  const std::string& peer, const Until& until);
  // What a TLS operation that returned `result` waits for, or why it failed.
  Result<Io> TlsOutcome(int result);

  UniqueFd socket_;
  SSL* tls_ = nullptr;  // owned; set once the handshake has started
};

}  // namespace kestovan::netconn
