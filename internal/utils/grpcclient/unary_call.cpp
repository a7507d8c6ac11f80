// A call opens its own connection (internal/utils/netconn, under TLS for a host), runs one
// request on a fresh nghttp2 client session fed from memory, and closes everything when it
// returns. Every wait on the socket is a poll() against the call's one deadline. The answer is
// complete as soon as it carries its status: what the server does with the stream afterwards
// (a reset while the request is still uploading) no longer matters.
#include "internal/utils/grpcclient/unary_call.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "internal/utils/netconn/connection.hpp"

namespace kestovan::grpcclient {
namespace {

using netconn::Clock;
using netconn::Connection;
using netconn::Deadline;
using netconn::Until;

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

// A failure of the connection as the call reports it: a wait that reached the call's deadline
// is the deadline's error, anything else leaves the server unavailable.
Error CallError(const Error& failure) {
  return failure.Is(ErrorKind::kTimeout) ? DeadlineError() : ConnectionError(failure.message());
}

// "host:port", "[v6 address]:port" or "host" (port 443).
Result<std::pair<std::string, uint16_t>> SplitAuthority(std::string_view authority) {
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
  const std::optional<int> number = Number(port);
  if (!number || *number <= 0 || *number > 65535) {
    return Fail(ConnectionError(fmt::format("invalid port in {}", authority)));
  }
  return std::pair{std::string(host), static_cast<uint16_t>(*number)};
}

// The server's connection: the local socket in clear text, or the host's over TLS with HTTP/2
// agreed through ALPN.
Result<std::unique_ptr<Connection>> Open(const std::string& socket_path, std::string_view authority,
                                         Deadline deadline) {
  const Until until{.deadline = deadline};
  if (!socket_path.empty()) {
    auto connection = Connection::DialUnix(socket_path, until);
    if (!connection) return Fail(CallError(connection.error()));
    return connection;
  }
  auto split = SplitAuthority(authority);
  if (!split) return Fail(split.error());
  const auto& [host, port] = *split;
  auto connection = Connection::DialTcp(host, port, until);
  if (!connection) return Fail(CallError(connection.error()));
  if (auto secured = (*connection)->StartTls({.host = host, .alpn = "\x02h2"}, until); !secured) {
    return Fail(CallError(secured.error()));
  }
  if ((*connection)->AlpnProtocol() != "h2") {
    return Fail(ConnectionError("tls: the server does not offer HTTP/2 (ALPN h2)"));
  }
  return connection;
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
  std::array<char, 16u << 10> in_;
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
      if (auto ready = connection_.Wait(wait, {.deadline = deadline}); !ready) {
        return Fail(CallError(ready.error()));
      }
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
      write_failure_ = CallError(io.error());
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
    if (!io) return Fail(CallError(io.error()));
    if (io->end) return Fail(ConnectionError("the server closed the connection"));
    if (io->wait != 0) {
      wait |= io->wait;
      break;
    }
    moved = true;
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in_.data()), io->bytes);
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
  auto connection = Open(socket_path_, authority_, deadline);
  if (!connection) return Fail(connection.error());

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

  if (auto exchanged = Exchange(session.get(), **connection, answer).Run(deadline); !exchanged) {
    return Fail(exchanged.error());
  }
  return Outcome(answer);
}

}  // namespace kestovan::grpcclient
