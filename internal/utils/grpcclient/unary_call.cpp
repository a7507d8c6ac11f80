// A call opens its own connection (a nonblocking socket, under TLS for a host), runs one
// request on a fresh nghttp2 client session fed from memory, and closes everything when it
// returns. Every wait on the socket is a poll() against the call's one deadline. The answer is
// complete as soon as it carries its status: what the server does with the stream afterwards
// (a reset while the request is still uploading) no longer matters.
#include "internal/utils/grpcclient/unary_call.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/file_io.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/task.hpp"

namespace kestovan::grpcclient {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr size_t kMaxAnswer = 4u << 20;
constexpr size_t kFrameHeader = 5;  // compressed flag, then the length as 4 big-endian bytes
constexpr size_t kWriteBatch = 64u << 10;

enum Code {
  kOk = 0,
  kUnknown = 2,
  kDeadlineExceeded = 4,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kUnauthenticated = 16,
};

std::string_view CodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < static_cast<int>(kNames.size()) ? kNames[code] : "Unknown";
}

Error RpcError(int code, std::string_view message) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(code), message),
               code == kDeadlineExceeded ? ErrorKind::kTimeout : ErrorKind::kUnclassified);
}

Error DeadlineError() { return RpcError(kDeadlineExceeded, "context deadline exceeded"); }

Error ConnectionError(std::string_view reason) {
  return RpcError(kUnavailable, fmt::format("connection error: {}", reason));
}

Error SocketError(std::string_view operation, std::string_view peer, int error_number) {
  return ConnectionError(fmt::format("{} {}: {}", operation, peer, ErrnoText(error_number)));
}

// The code gRPC assigns to an HTTP answer other than 200.
int CodeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

// grpc-message is percent-encoded.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<int> Number(std::string_view text) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Waits until the socket is ready for `events`. A failed socket counts as ready: the next read
// or write says why.
Result<> WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(DeadlineError());
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Fail(ConnectionError("poll: " + ErrnoText(errno)));
  }
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo takes no deadline: it runs on a thread of its own, left to finish alone when the
// deadline passes first.
Result<AddressList> Resolve(const std::string& host, const std::string& port, Deadline deadline) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> status;
    AddressList addresses{nullptr, &freeaddrinfo};
  };
  auto lookup = std::make_shared<Lookup>();
  const bool started = Spawn("gRPC name lookup", [lookup, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->addresses.reset(found);
    lookup->done.notify_one();
  });
  if (!started) return Fail(ConnectionError("lookup " + host + ": cannot start the lookup"));
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->status.has_value(); })) {
    return Fail(DeadlineError());
  }
  if (*lookup->status != 0) {
    return Fail(ConnectionError(fmt::format("lookup {}: {}", host, gai_strerror(*lookup->status))));
  }
  return std::move(lookup->addresses);
}

// "host:port", "[v6 address]:port" or "host" (port 443).
std::pair<std::string, std::string> SplitAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port = "443";
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

bool IsIpAddress(const std::string& host) {
  in6_addr address;
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// What one read or write did: moved `bytes`, or moved nothing and must wait until the socket
// is ready for `wait`.
struct Io {
  size_t bytes = 0;
  short wait = 0;
};

// The server's socket, in clear text or under TLS.
class Connection {
 public:
  Result<> OpenLocal(const std::string& path, Deadline deadline);
  Result<> OpenTls(std::string_view authority, Deadline deadline);

  int fd() const { return socket_->get(); }
  Result<Io> Read(std::span<uint8_t> into);
  Result<Io> Write(std::string_view bytes);

 private:
  Result<> Connect(const sockaddr* address, socklen_t length, std::string_view peer,
                   Deadline deadline);
  Result<> Handshake(const std::string& host, Deadline deadline);
  // What a TLS operation that returned `result` waits for, or why it failed.
  Result<Io> TlsOutcome(int result);

  std::optional<UniqueFd> socket_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> tls_{nullptr, &SSL_free};
};

Result<> Connection::OpenLocal(const std::string& path, Deadline deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return Fail(ConnectionError(fmt::format("the socket path {} is too long", path)));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address, path, deadline);
}

Result<> Connection::OpenTls(std::string_view authority, Deadline deadline) {
  const auto [host, port] = SplitAuthority(authority);
  auto addresses = Resolve(host, port, deadline);
  if (!addresses) return Fail(addresses.error());
  Result<> connected = Fail(ConnectionError(fmt::format("lookup {}: no address", host)));
  for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next) {
    connected = Connect(address->ai_addr, address->ai_addrlen, authority, deadline);
    if (connected || connected.error().kind() == ErrorKind::kTimeout) break;
  }
  if (!connected) return connected;
  return Handshake(host, deadline);
}

Result<> Connection::Connect(const sockaddr* address, socklen_t length, std::string_view peer,
                             Deadline deadline) {
  socket_.emplace(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_->valid()) return Fail(SocketError("socket for", peer, errno));
  // The session's frames go out in whole batches: nothing to gain from holding them back.
  if (address->sa_family != AF_UNIX) {
    const int on = 1;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (::connect(fd(), address, length) == 0) return {};
  if (errno != EINPROGRESS) return Fail(SocketError("connect", peer, errno));
  if (auto ready = WaitFor(fd(), POLLOUT, deadline); !ready) return ready;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return Fail(SocketError("connect", peer, error));
  return {};
}

Result<> Connection::Handshake(const std::string& host, Deadline deadline) {
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(context_.get()) != 1) {
    return Fail(ConnectionError("tls: cannot set up the context"));
  }
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  tls_.reset(SSL_new(context_.get()));
  SSL* tls = tls_.get();
  // SNI takes host names only; SSL_set1_host checks an IP address as one.
  if (tls == nullptr || SSL_set_fd(tls, fd()) != 1 ||
      SSL_set_alpn_protos(tls, kAlpn, sizeof kAlpn) != 0 || SSL_set1_host(tls, host.c_str()) != 1 ||
      (!IsIpAddress(host) && SSL_set_tlsext_host_name(tls, host.c_str()) != 1)) {
    return Fail(ConnectionError("tls: cannot set up the connection"));
  }
  SSL_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  for (;;) {
    ERR_clear_error();
    const int done = SSL_connect(tls);
    if (done == 1) break;
    auto io = TlsOutcome(done);
    if (!io) return Fail(io.error());
    if (auto ready = WaitFor(fd(), io->wait, deadline); !ready) return ready;
  }
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  SSL_get0_alpn_selected(tls, &protocol, &protocol_length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) != "h2") {
    return Fail(ConnectionError("tls: the server does not offer HTTP/2 (ALPN h2)"));
  }
  return {};
}

Result<Io> Connection::TlsOutcome(int result) {
  const int error = SSL_get_error(tls_.get(), result);
  if (error == SSL_ERROR_WANT_READ) return Io{.wait = POLLIN};
  if (error == SSL_ERROR_WANT_WRITE) return Io{.wait = POLLOUT};
  if (const long verified = SSL_get_verify_result(tls_.get()); verified != X509_V_OK) {
    return Fail(ConnectionError(fmt::format("tls: certificate verification failed: {}",
                                            X509_verify_cert_error_string(verified))));
  }
  if (const unsigned long code = ERR_peek_error(); code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return Fail(ConnectionError(fmt::format("tls: {}", reason ? reason : "failed")));
  }
  if (error == SSL_ERROR_SYSCALL && errno != 0) return Fail(ConnectionError(ErrnoText(errno)));
  return Fail(ConnectionError("the server closed the connection"));
}

Result<Io> Connection::Read(std::span<uint8_t> into) {
  if (tls_ == nullptr) {
    const ssize_t n = ::recv(fd(), into.data(), into.size(), 0);
    if (n > 0) return Io{.bytes = static_cast<size_t>(n)};
    if (n == 0) return Fail(ConnectionError("the server closed the connection"));
    if (errno == EAGAIN || errno == EINTR) return Io{.wait = POLLIN};
    return Fail(ConnectionError("read: " + ErrnoText(errno)));
  }
  ERR_clear_error();
  const int n = SSL_read(tls_.get(), into.data(), static_cast<int>(into.size()));
  if (n > 0) return Io{.bytes = static_cast<size_t>(n)};
  return TlsOutcome(n);
}

Result<Io> Connection::Write(std::string_view bytes) {
  if (tls_ == nullptr) {
    const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return Io{.bytes = static_cast<size_t>(n)};
    if (errno == EAGAIN || errno == EINTR) return Io{.wait = POLLOUT};
    return Fail(ConnectionError("write: " + ErrnoText(errno)));
  }
  ERR_clear_error();
  const int n = SSL_write(tls_.get(), bytes.data(),
                          static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
  if (n > 0) return Io{.bytes = static_cast<size_t>(n)};
  return TlsOutcome(n);
}

// What the session's callbacks gather about the call's stream.
struct Answer {
  int32_t stream_id = 0;
  std::optional<int> http_status;
  std::optional<int> status;  // grpc-status
  std::string message;        // grpc-message
  std::string body;
  bool too_large = false;
  bool reset_by_server = false;
  std::optional<uint32_t> closed_with;  // the stream's HTTP/2 error code once it is closed
  std::string protocol_error;           // nghttp2's words for the server's last protocol fault
  bool complete = false;                // nothing more to wait for
};

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
             const uint8_t* value, size_t value_length, uint8_t, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  if (frame->hd.stream_id != answer.stream_id) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":status") {
    answer.http_status = Number(text).value_or(0);
  } else if (key == "grpc-status") {
    answer.status = Number(text).value_or(kUnknown);
  } else if (key == "grpc-message") {
    answer.message = PercentDecoded(text);
  }
  return 0;
}

int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  if (frame->hd.stream_id != answer.stream_id) return 0;
  // The status ends the answer, whether the server then ends the stream or resets it; so do a
  // final HTTP status other than 200 and the end of the server's side of the stream, even
  // while the request is still uploading.
  const int http_status = answer.http_status.value_or(0);
  if (frame->hd.type == NGHTTP2_HEADERS &&
      (answer.status || (http_status >= 200 && http_status != 200))) {
    answer.complete = true;
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    answer.complete = true;
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM) answer.reset_by_server = true;
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
           void* user) {
  auto& answer = *static_cast<Answer*>(user);
  if (stream_id != answer.stream_id || answer.complete) return 0;
  if (answer.body.size() + length > kMaxAnswer + kFrameHeader) {
    answer.too_large = answer.complete = true;
    return 0;
  }
  answer.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  if (stream_id != answer.stream_id) return 0;
  answer.closed_with = error_code;
  answer.complete = true;
  return 0;
}

int OnError(nghttp2_session*, int, const char* message, size_t length, void* user) {
  static_cast<Answer*>(user)->protocol_error.assign(message, length);
  return 0;
}

ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t* into, size_t length, uint32_t* flags,
                    nghttp2_data_source* source, void*) {
  auto& rest = *static_cast<std::string_view*>(source->ptr);
  const size_t n = std::min(length, rest.size());
  std::memcpy(into, rest.data(), n);
  rest.remove_prefix(n);
  if (rest.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

using Session = std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)>;

// A client session whose callbacks fill `answer`; null when out of memory.
Session NewSession(Answer* answer) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session* session = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) == 0) {
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_error_callback2(callbacks, &OnError);
    if (nghttp2_session_client_new(&session, callbacks, answer) != 0) session = nullptr;
    nghttp2_session_callbacks_del(callbacks);
  }
  return Session(session, &nghttp2_session_del);
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Drives the session over the connection until the answer is complete: writes what the session
// has to send, reads what the server sent, and waits on the socket only when neither moves. A
// failed write lets the reads go on, since the server may have answered before it stopped
// reading.
class Exchange {
 public:
  Exchange(nghttp2_session* session, Connection& connection, const Answer& answer)
      : session_(session), connection_(connection), answer_(answer) {}

  Result<> Run(Deadline deadline);

 private:
  // Each moves bytes until the socket would block (adding what it waits for to `wait`) or the
  // answer is complete, and says whether any moved.
  Result<bool> Send(short& wait);
  Result<bool> Receive(short& wait);

  nghttp2_session* session_;
  Connection& connection_;
  const Answer& answer_;
  std::string out_;  // serialized by the session, written up to `written_`
  size_t written_ = 0;
  std::optional<Error> write_failure_;
  std::array<uint8_t, 16u << 10> in_;
};

Result<> Exchange::Run(Deadline deadline) {
  while (!answer_.complete) {
    if (Clock::now() >= deadline) return Fail(DeadlineError());
    short wait = 0;
    auto sent = Send(wait);
    if (!sent) return Fail(sent.error());
    auto received = Receive(wait);
    if (!received) return Fail(write_failure_.value_or(received.error()));
    if (answer_.complete) break;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      return Fail(ConnectionError(answer_.protocol_error.empty() ? "the HTTP/2 session ended"
                                                                 : answer_.protocol_error));
    }
    if (!*sent && !*received) {
      if (auto ready = WaitFor(connection_.fd(), wait, deadline); !ready) return ready;
    }
  }
  return {};
}

Result<bool> Exchange::Send(short& wait) {
  bool moved = false;
  while (!write_failure_ && !answer_.complete) {
    if (written_ == out_.size()) {
      out_.clear();
      written_ = 0;
      const uint8_t* data = nullptr;
      ssize_t n = 0;
      while (out_.size() < kWriteBatch && (n = nghttp2_session_mem_send(session_, &data)) > 0) {
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (n < 0) return Fail(ConnectionError(nghttp2_strerror(static_cast<int>(n))));
      if (out_.empty()) break;
    }
    auto io = connection_.Write(std::string_view(out_).substr(written_));
    if (!io) {
      write_failure_ = io.error();
    } else if (io->wait != 0) {
      wait |= io->wait;
      break;
    } else {
      written_ += io->bytes;
      moved = true;
    }
  }
  return moved;
}

Result<bool> Exchange::Receive(short& wait) {
  bool moved = false;
  while (!answer_.complete) {
    auto io = connection_.Read(in_);
    if (!io) return Fail(io.error());
    if (io->wait != 0) {
      wait |= io->wait;
      break;
    }
    moved = true;
    const ssize_t used = nghttp2_session_mem_recv(session_, in_.data(), io->bytes);
    if (used < 0 && !answer_.complete) {
      return Fail(ConnectionError(nghttp2_strerror(static_cast<int>(used))));
    }
  }
  return moved;
}

// The call's outcome once its answer is complete.
Result<std::string> Outcome(const Answer& answer) {
  if (answer.too_large) {
    return Fail(RpcError(kResourceExhausted, "the answer is larger than 4 MiB"));
  }
  if (answer.http_status && *answer.http_status != 200) {
    return Fail(RpcError(
        CodeOfHttpStatus(*answer.http_status),
        fmt::format("unexpected HTTP status code received from server: {}", *answer.http_status)));
  }
  if (!answer.status) {
    const uint32_t error_code = answer.closed_with.value_or(NGHTTP2_NO_ERROR);
    if (error_code != NGHTTP2_NO_ERROR) {
      const std::string why = answer.reset_by_server || answer.protocol_error.empty()
                                  ? nghttp2_http2_strerror(error_code)
                                  : answer.protocol_error;
      return Fail(RpcError(
          kUnavailable,
          fmt::format("{}: {}",
                      answer.reset_by_server ? "stream reset by the server" : "stream closed",
                      why)));
    }
    return Fail(RpcError(kInternal, "server closed the stream without sending trailers"));
  }
  if (*answer.status != kOk) return Fail(RpcError(*answer.status, answer.message));

  const std::string& body = answer.body;
  if (body.size() < kFrameHeader) return Fail(RpcError(kInternal, "the answer holds no message"));
  if (body[0] != 0) return Fail(RpcError(kInternal, "the answer is compressed"));
  uint32_t message_length = 0;
  for (int i = 1; i < 5; ++i) {
    message_length = (message_length << 8) | static_cast<uint8_t>(body[i]);
  }
  if (body.size() != kFrameHeader + message_length) {
    return Fail(RpcError(kInternal, "the answer is not one whole message"));
  }
  return body.substr(kFrameHeader);
}

}  // namespace

Result<Channel> Channel::Parse(std::string_view target) {
  Channel channel;
  if (target.starts_with("unix:")) {
    target.remove_prefix(5);
    if (target.starts_with("//")) target.remove_prefix(2);
    if (target.empty()) return Failf("no socket path in the gRPC target");
    channel.socket_path_ = target;
    return channel;
  }
  if (target.starts_with("dns:///")) target.remove_prefix(7);
  if (target.empty() || target.find_first_of("/ ") != std::string_view::npos) {
    return Failf("the gRPC target {} names no host", target);
  }
  channel.authority_ = target;
  return channel;
}

Result<std::string> Channel::UnaryCall(std::string_view method, std::string_view request,
                                       std::chrono::milliseconds timeout) const {
  const Deadline deadline = Clock::now() + timeout;
  const bool local = !socket_path_.empty();
  Connection connection;
  if (auto opened = local ? connection.OpenLocal(socket_path_, deadline)
                          : connection.OpenTls(authority_, deadline);
      !opened) {
    return Fail(opened.error());
  }

  std::string frame(kFrameHeader, '\0');
  const auto length = static_cast<uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(length >> (8 * (3 - i)));
  frame.append(request);
  std::string_view unsent = frame;

  Answer answer;
  Session session = NewSession(&answer);
  if (session == nullptr) return Fail(RpcError(kInternal, "cannot set up the HTTP/2 session"));
  // Windows as large as the largest answer: the server never waits for a window update.
  constexpr uint32_t kWindow = kMaxAnswer + kFrameHeader;
  const std::array<nghttp2_settings_entry, 2> settings = {{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
  }};
  const std::string grpc_timeout = fmt::format("{}m", timeout.count());
  const std::array<nghttp2_nv, 7> headers = {
      Header(":method", "POST"),
      Header(":scheme", local ? "http" : "https"),
      Header(":path", method),
      Header(":authority", local ? std::string_view("localhost") : authority_),
      Header("content-type", "application/grpc"),
      Header("te", "trailers"),
      Header("grpc-timeout", grpc_timeout),
  };
  nghttp2_data_provider body{.source = {.ptr = &unsent}, .read_callback = &ReadRequest};
  if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
          0 ||
      nghttp2_session_set_local_window_size(session.get(), NGHTTP2_FLAG_NONE, 0, kWindow) != 0) {
    return Fail(RpcError(kInternal, "cannot set up the HTTP/2 session"));
  }
  answer.stream_id = nghttp2_submit_request(session.get(), nullptr, headers.data(), headers.size(),
                                            &body, nullptr);
  if (answer.stream_id < 0) return Fail(RpcError(kInternal, "cannot set up the call"));

  if (auto exchanged = Exchange(session.get(), connection, answer).Run(deadline); !exchanged) {
    return Fail(exchanged.error());
  }
  return Outcome(answer);
}

}  // namespace kestovan::grpcclient
