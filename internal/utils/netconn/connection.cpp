/*
 * Opens nonblocking stream sockets and moves bytes over them, directly or through OpenSSL.
 * DialUnix and DialTcp prepare an address and hand it to Dial, which connects and waits for the
 * outcome. StartTls, if used, must finish before the first Read or Write; a set tls_ is what
 * switches those two and Idle to TLS. TlsOutcome turns OpenSSL's answers into the same Io that the
 * plain socket calls give, so a caller's loop is the same for both.
 */
#include "internal/utils/netconn/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/base/sys_text.hpp"
#include "internal/utils/netconn/resolve.hpp"
#include "internal/utils/netconn/socket_bio.hpp"

namespace kestovan::netconn {
namespace {

Error SocketError(std::string_view operation, int error_number) {
  return Error(fmt::format("{}: {}", operation, ErrnoText(error_number)), ErrorKind::kErrno,
               error_number);
}

// "127.0.0.1:80", "[::1]:80": an address as dial errors name it.
std::string AddressText(const sockaddr* address, socklen_t length) {
  // The "?" stands in when getnameinfo fails, as its result is not checked. The numeric flags keep
  // it from asking a name server.
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  ::getnameinfo(address, length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return address->sa_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                        : fmt::format("{}:{}", host, port);
}

// Why a TLS operation failed with `error` (SSL_get_error's answer).
Error TlsError(SSL* tls, int error) {
  // Asked first because it names the exact reason, such as a host name mismatch, where the error
  // queue has only a general certificate failure.
  if (const long verified = SSL_get_verify_result(tls); verified != X509_V_OK) {
    return Errorf("tls: certificate verification failed: {}",
                  X509_verify_cert_error_string(verified));
  }
  if (const unsigned long code = ERR_peek_error(); code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return Errorf("tls: {}", reason != nullptr ? reason : "failed");
  }
  // errno must still be that of the failed operation, so no other system call may come between the
  // two.
  if (error == SSL_ERROR_SYSCALL && errno != 0) return SocketError("tls", errno);
  return Error("tls: the server closed the connection");
}

}  // namespace

// Runs before socket_ is destroyed, so the SSL and its BIO go while the descriptor is still open.
// SSL_free accepts null, the clear-text case.
Connection::~Connection() { SSL_free(tls_); }

Result<std::unique_ptr<Connection>> Connection::DialUnix(const std::string& path,
                                                         const Until& until) {
  const std::string peer = "unix " + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte must stay for the final NUL, which the zeroed address supplies: with Linux's 108
  // bytes, a path may have 107.
  if (path.size() >= sizeof address.sun_path) {
    return Fail(Wrap("dial " + peer, Error("the socket path is too long")));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return Dial(reinterpret_cast<const sockaddr*>(&address), sizeof address, peer, until);
}

Result<std::unique_ptr<Connection>> Connection::DialTcp(const std::string& host, uint16_t port,
                                                        const Until& until) {
  auto addresses = Resolve(host, port, until);
  if (!addresses) return Fail(addresses.error());
  // This error remains only if the list is empty; otherwise the last address tried decides the
  // result.
  Result<std::unique_ptr<Connection>> connected = Failf("lookup {}: no address of the host", host);
  for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next) {
    connected = Dial(address->ai_addr, address->ai_addrlen,
                     "tcp " + AddressText(address->ai_addr, address->ai_addrlen), until);
    // All addresses share one deadline and waker, so once either has ended the wait, the next
    // address could not do better. After any other failure, such as a refusal, the next one is
    // tried.
    if (connected || connected.error().Is(ErrorKind::kTimeout) ||
        connected.error().Is(ErrorKind::kCanceled)) {
      break;
    }
  }
  return connected;
}

Result<std::unique_ptr<Connection>> Connection::Dial(const sockaddr* address, socklen_t length,
                                                     const std::string& peer, const Until& until) {
  auto failed = [&](Error cause) { return Fail(Wrap("dial " + peer, std::move(cause))); };
  // A connect that succeeds at once never reaches WaitFor, so an expired deadline or a signalled
  // waker has to be noticed here.
  if (auto live = CheckUntil(until); !live) return failed(live.error());
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(SocketError("socket", errno));
  // From here on the connection owns the descriptor, and every early return below closes it.
  std::unique_ptr<Connection> connection(new Connection(fd));
  // Requests go out whole: nothing is gained by holding a small one back.
  if (address->sa_family != AF_UNIX) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (::connect(fd, address, length) == 0) return connection;
  if (errno != EINPROGRESS && errno != EAGAIN) return failed(SocketError("connect", errno));
  if (auto ready = WaitFor(fd, POLLOUT, until); !ready) return failed(ready.error());
  int error = 0;
  socklen_t size = sizeof error;
  // A TCP connect under way makes the socket writable when it fails as well as when it succeeds;
  // SO_ERROR tells which, for example ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return failed(SocketError("connect", error));
  return connection;
}

Result<> Connection::StartTls(const TlsOptions& options, const Until& until) {
  auto context = TlsContextFor(options.files);
  if (!context) return Fail(context.error());
  // Once set, tls_ stays set even if the handshake fails, so the connection cannot slip back to
  // clear text.
  tls_ = SSL_new(*context);
  BIO* bio = tls_ != nullptr ? NewSocketBio(fd()) : nullptr;
  if (bio == nullptr) return Failf("tls: cannot set up the connection");
  // With the same BIO for reading and writing, SSL_set_bio takes over a single reference, and
  // SSL_free releases it.
  SSL_set_bio(tls_, bio, bio);
  // SNI names hosts only; SSL_set1_host checks an IP literal as an address.
  const auto* alpn = reinterpret_cast<const unsigned char*>(options.alpn.data());
  // SSL_set_alpn_protos returns 0 on success, the reverse of the other two calls. All three must
  // come before SSL_connect, whose first message carries the host name and the protocols.
  if (SSL_set1_host(tls_, options.host.c_str()) != 1 ||
      (!IsIpLiteral(options.host) && SSL_set_tlsext_host_name(tls_, options.host.c_str()) != 1) ||
      (!options.alpn.empty() && SSL_set_alpn_protos(tls_, alpn, options.alpn.size()) != 0)) {
    return Failf("tls: cannot set up the connection");
  }
  // A write may end after part of the bytes, and a repeated write may pass the same bytes from
  // another address, as a caller's buffer can move between tries.
  SSL_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry would turn a mere
    // wait into a failure.
    ERR_clear_error();
    const int done = SSL_connect(tls_);
    if (done == 1) return {};
    auto io = TlsOutcome(done);
    if (!io) return Fail(io.error());
    if (auto ready = Wait(io->wait, until); !ready) {
      return Fail(Wrap("tls: handshake", ready.error()));
    }
  }
}

std::string_view Connection::AlpnProtocol() const {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  if (tls_ != nullptr) SSL_get0_alpn_selected(tls_, &protocol, &length);
  // The view points into the SSL and lasts no longer than the connection.
  return {reinterpret_cast<const char*>(protocol), length};
}

Result<Io> Connection::TlsOutcome(int result) {
  // Must directly follow the operation on the same thread. The wait need not match the direction
  // of the call: under TLS a Read may have to wait for POLLOUT and a Write for POLLIN.
  const int error = SSL_get_error(tls_, result);
  if (error == SSL_ERROR_WANT_READ) return Io{.wait = POLLIN};
  if (error == SSL_ERROR_WANT_WRITE) return Io{.wait = POLLOUT};
  if (error == SSL_ERROR_ZERO_RETURN) return Io{.end = true};
  return Fail(TlsError(tls_, error));
}

Result<Io> Connection::Read(std::span<char> into) {
  if (tls_ == nullptr) {
    for (;;) {
      // `into` must not be empty, since recv then returns 0, which counts as the end of the
      // stream.
      const ssize_t n = ::recv(fd(), into.data(), into.size(), 0);
      if (n > 0) return Io{.bytes = static_cast<size_t>(n)};
      if (n == 0) return Io{.end = true};
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io{.wait = POLLIN};
      if (errno != EINTR) return Fail(SocketError("read", errno));
    }
  }
  ERR_clear_error();
  size_t read = 0;
  // If `into` is smaller than a record, the rest stays inside the SSL, where poll on the
  // descriptor cannot see it; read until `wait` is set before waiting.
  if (SSL_read_ex(tls_, into.data(), into.size(), &read) == 1) return Io{.bytes = read};
  return TlsOutcome(0);
}

Result<Io> Connection::Write(std::string_view bytes) {
  if (tls_ == nullptr) {
    for (;;) {
      const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // This may be fewer than were passed; the caller sends the rest.
      if (n >= 0) return Io{.bytes = static_cast<size_t>(n)};
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io{.wait = POLLOUT};
      if (errno != EINTR) return Fail(SocketError("write", errno));
    }
  }
  ERR_clear_error();
  size_t written = 0;
  if (SSL_write_ex(tls_, bytes.data(), bytes.size(), &written) == 1) return Io{.bytes = written};
  auto io = TlsOutcome(0);
  // As an Io this would show no bytes and no wait, and a loop that writes until all is sent would
  // spin.
  if (io && io->end) return Fail(Error("tls: the server closed the connection"));
  return io;
}

bool Connection::Idle() {
  pollfd entry{.fd = fd(), .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, 0) == 0) return true;
  // In clear text anything that poll reports, be it data, the end or an error, means the
  // connection is no longer idle.
  if (tls_ == nullptr || (entry.revents & (POLLERR | POLLHUP)) != 0) return false;
  // A TLS record that carries no data (a session ticket, a key update) leaves it idle.
  ERR_clear_error();
  char byte;
  size_t peeked = 0;
  // Peeking makes OpenSSL process the waiting records but leaves any data for the next Read.
  if (SSL_peek_ex(tls_, &byte, 1, &peeked) == 1) return false;
  return SSL_get_error(tls_, 0) == SSL_ERROR_WANT_READ;
}

}  // namespace kestovan::netconn
