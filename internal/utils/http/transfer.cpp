/*
 * Carries one request to its peer and streams the answer back. Transfer builds the bytes to send
 * once, then tries them on a pooled connection if there is one, otherwise on a freshly dialled
 * one. Each try is an Attempt, which sends, feeds what it reads through an AnswerParser to the
 * receiver, and leaves flags from which Transfer decides whether to retry, pool or drop the
 * connection. CallLimits runs through all of it: it supplies the deadline of each wait, has to be
 * told whenever bytes move, and turns a failed wait into the error the call reports.
 */
#include "internal/utils/http/transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/utils/http/answer_parser.hpp"
#include "internal/utils/http/connection_pool.hpp"
#include "internal/utils/http/request_writer.hpp"
#include "internal/utils/netconn/connection.hpp"

namespace kestovan::http {
namespace {

using netconn::Connection;

constexpr size_t kBufferSize = 32u << 10;    // of each read, and of each piece of a file body
constexpr size_t kInlineBody = 64u << 10;    // a body up to this size goes out with the head
constexpr size_t kDiscardLimit = 64u << 10;  // a longer discarded body closes the connection
// ALPN puts a length byte before each protocol name, here 8 for the eight characters of
// "http/1.1".
constexpr std::string_view kAlpn = "\x08http/1.1";

bool IsBodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Tells an ended limit from a failing peer: Transfer does not repeat a request whose time ran out
// or whose call was cancelled.
bool Interrupted(const Error& error) {
  return error.Is(ErrorKind::kTimeout) || error.Is(ErrorKind::kCanceled);
}

// The caller asked its peer to close the connection after the answer.
bool AsksToClose(const Headers& headers) {
  for (const Header& header : headers) {
    if (text::EqualFold(header.name, "Connection") &&
        text::EqualFold(text::TrimSpace(header.value), "close")) {
      return true;
    }
  }
  return false;
}

// Which connections can serve the exchange: the same socket or host and port, scheme and TLS
// files.
std::string PoolKey(const Request& request, const Url& url) {
  std::string key = url.scheme;
  if (!request.unix_socket_path.empty()) {
    key += " unix " + request.unix_socket_path;
  } else {
    key += ' ';
    for (char c : url.host) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ':' + std::to_string(url.EffectivePort());
  }
  // A connection set up with one set of TLS files must not serve a request that names others.
  // Plain http leaves them out, as they play no part there.
  if (url.scheme == "https") {
    key += '\n' + request.ca_file + '\n' + request.cert_file + '\n' + request.key_file;
  }
  return key;
}

// The bytes of a request: its head, with a small body after it, then a larger body from memory
// or from a file.
struct Outgoing {
  std::string head;
  // A view of the exchange's own body, and the descriptor below is borrowed too, so both must
  // outlive the Outgoing.
  std::string_view body{};
  int body_fd = -1;
  uint64_t body_fd_size = 0;
};

// Chooses the body's source and settles its length before the head is written, because
// Content-Length is part of the head. A POST, PUT or PATCH without a body still gets a length of
// 0, while a GET without one gets no Content-Length.
Result<Outgoing> Prepare(const Exchange& exchange) {
  Outgoing out;
  std::optional<uint64_t> length;
  std::string_view body;
  if (exchange.method == "HEAD") {
    // No body, whatever the request holds.
  } else if (exchange.body_fd >= 0 && IsBodyMethod(exchange.method)) {
    struct stat st {};
    if (::fstat(exchange.body_fd, &st) != 0) return Fail(OsError("fstat", "request body", errno));
    out.body_fd = exchange.body_fd;
    // The size is fixed here and announced in the head; SendFile then has to deliver exactly this
    // many bytes, even if the file grows meanwhile.
    out.body_fd_size = static_cast<uint64_t>(st.st_size);
    length = out.body_fd_size;
  } else if (exchange.body || IsBodyMethod(exchange.method)) {
    if (exchange.body) body = *exchange.body;
    length = body.size();
  }
  const std::string target = exchange.url.RequestTarget();
  const std::string host = exchange.url.HostHeader();
  if (auto written = WriteRequestHead({.method = exchange.method,
                                       .target = target,
                                       .host = host,
                                       .headers = exchange.headers,
                                       .credentials = exchange.url.Credentials(),
                                       .content_length = length},
                                      out.head);
      !written) {
    return Fail(written.error());
  }
  // A body of exactly 65536 bytes still joins the head; one byte more and it stays a view, which
  // avoids copying it.
  if (body.size() <= kInlineBody) {
    out.head += body;
  } else {
    out.body = body;
  }
  return out;
}

Result<std::unique_ptr<Connection>> Dial(const CallLimits& limits, const Request& request,
                                         const Url& url) {
  // Taken once, so connecting and the TLS handshake share one allowance: with a limit of 30
  // seconds, a connect that takes 20 leaves 10 for the handshake.
  const netconn::Until until = limits.Connecting();
  auto connection = request.unix_socket_path.empty()
                        ? Connection::DialTcp(url.host, url.EffectivePort(), until)
                        : Connection::DialUnix(request.unix_socket_path, until);
  if (!connection) return Fail(limits.WhileConnecting(connection.error()));
  if (url.scheme == "https") {
    const netconn::TlsOptions options{.host = url.host,
                                      .files = {.ca_file = request.ca_file,
                                                .cert_file = request.cert_file,
                                                .key_file = request.key_file},
                                      .alpn = std::string(kAlpn)};
    if (auto secured = (*connection)->StartTls(options, until); !secured) {
      return Fail(limits.WhileConnecting(secured.error()));
    }
  }
  return connection;
}

// One try of an exchange on one connection.
class Attempt {
 public:
  Attempt(CallLimits& limits, Connection& connection, char* buffer)
      : limits_(limits), connection_(connection), buffer_(buffer) {}

  // Sends `out`, then reads the answer into `receiver`.
  Result<> Run(const Outgoing& out, bool head_request, AnswerReceiver& receiver);
  // Another connection may do better: this one failed before any byte of the answer came.
  bool Retriable() const { return peer_failed_ && !answered_; }
  // The answer was read completely and both sides keep the connection.
  bool Reusable() const { return reusable_; }

 private:
  Result<> Send(const Outgoing& out);
  Result<> WriteAll(std::string_view bytes);
  Result<> SendFile(int fd, uint64_t size);
  Result<> Receive(bool head_request, AnswerReceiver& receiver);
  // The next bytes read, or nullopt at the end of the stream.
  Result<std::optional<std::string_view>> ReadSome();

  CallLimits& limits_;
  Connection& connection_;
  // Serves both directions in turn: SendFile fills it while sending, ReadSome once sending is
  // over.
  char* const buffer_;  // kBufferSize bytes
  // Set only when the whole request went out. An answer that came earlier leaves it false, which
  // rules out reuse: the peer could take the next request for the rest of this body.
  bool sent_ = false;
  bool peer_failed_ = false;  // a read or write failed, or the stream ended
  bool answered_ = false;     // a byte of the answer came
  bool reusable_ = false;
};

// A send that failed on this side, such as a file read or an ended wait, returns at once. A failed
// write still goes on to Receive, and the write's error is reported only if no byte of an answer
// came.
Result<> Attempt::Run(const Outgoing& out, bool head_request, AnswerReceiver& receiver) {
  auto sent = Send(out);
  // A server may answer before it has read the whole request (a refusal), then close: its
  // answer is the outcome, if it sent one.
  if (!sent && !peer_failed_) return sent;
  auto received = Receive(head_request, receiver);
  if (!sent && !received && !answered_) return sent;
  return received;
}

Result<> Attempt::Send(const Outgoing& out) {
  if (auto written = WriteAll(out.head); !written) return written;
  if (auto written = WriteAll(out.body); !written) return written;
  if (out.body_fd >= 0) {
    if (auto written = SendFile(out.body_fd, out.body_fd_size); !written) return written;
  }
  sent_ = true;
  return {};
}

// Write may take only part of the bytes: of 32768 it might accept 10000, and the other 22768 go
// round again. When it takes none, the loop waits for what the connection asks for. A failed wait
// leaves peer_failed_ unset, so it never counts as the peer's fault.
Result<> Attempt::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    auto io = connection_.Write(bytes);
    if (!io) {
      peer_failed_ = true;
      return Fail(io.error());
    }
    if (io->bytes > 0) {
      bytes.remove_prefix(io->bytes);
      limits_.Moved();
    } else if (auto ready = connection_.Wait(io->wait, limits_.Moving()); !ready) {
      return Fail(limits_.WhileMoving(ready.error()));
    }
  }
  return {};
}

Result<> Attempt::SendFile(int fd, uint64_t size) {
  for (uint64_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size - offset));
    // Reading at an explicit offset leaves the descriptor's own position alone, so a second
    // attempt starts from byte 0 again. With full reads, a file of 70000 bytes goes out as 32768,
    // 32768 and 4464.
    const ssize_t n = ::pread(fd, buffer_, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", "request body", errno));
    // The file shrank after Prepare measured it, so the announced length cannot be met. Since the
    // peer did not fail, Run returns this error without waiting for an answer.
    if (n == 0) {
      return Failf("read request body: the file ended after {} of its {} bytes", offset, size);
    }
    offset += static_cast<uint64_t>(n);
    if (auto written = WriteAll({buffer_, static_cast<size_t>(n)}); !written) return written;
  }
  return {};
}

// The returned view points into buffer_ and holds only until the next call, so Receive asks for
// more only when the parser needs it.
Result<std::optional<std::string_view>> Attempt::ReadSome() {
  for (;;) {
    // Checked on every read too, for a peer that keeps sending: its socket is always ready.
    if (auto live = netconn::CheckUntil(limits_.Moving()); !live) {
      return Fail(limits_.WhileMoving(live.error()));
    }
    auto io = connection_.Read({buffer_, kBufferSize});
    if (!io || io->end) peer_failed_ = true;
    if (!io) return Fail(io.error());
    if (io->end) return std::nullopt;
    if (io->bytes > 0) {
      answered_ = true;
      limits_.Moved();
      return std::string_view(buffer_, io->bytes);
    }
    if (auto ready = connection_.Wait(io->wait, limits_.Moving()); !ready) {
      return Fail(limits_.WhileMoving(ready.error()));
    }
  }
}

// The parser drives the loop: `pending` holds the bytes it has not used yet, and one read may
// yield several events, such as the head and the first piece of the body, before the next read.
// Only the kEnd case can mark the connection reusable.
Result<> Attempt::Receive(bool head_request, AnswerReceiver& receiver) {
  AnswerParser parser(head_request);
  std::string_view pending;
  BodyUse use = BodyUse::kDeliver;
  size_t discarded = 0;
  for (;;) {
    auto step = parser.Next(pending);
    if (!step) return Fail(step.error());
    pending.remove_prefix(step->used);
    switch (step->event) {
      case AnswerParser::Event::kNeedMore: {
        auto read = ReadSome();
        if (!read) return Fail(read.error());
        // At the end of the stream the parser decides whether the answer may end here. The
        // connection is finished either way.
        if (!*read) return parser.Close();
        pending = **read;
        break;
      }
      case AnswerParser::Event::kHead: {
        auto chosen = receiver.OnHead(parser.head(), parser.BodyLength());
        if (!chosen) return Fail(chosen.error());
        use = *chosen;
        // Counts as success but leaves reusable_ false, because unread body bytes may still be on
        // the way. The same holds when OnBody returns false.
        if (use == BodyUse::kStop) return {};
        break;
      }
      case AnswerParser::Event::kBody: {
        if (use == BodyUse::kDiscard) {
          discarded += step->body.size();
          if (discarded > kDiscardLimit) return {};
          break;
        }
        auto more = receiver.OnBody(step->body);
        if (!more) return Fail(more.error());
        if (!*more) return {};
        break;
      }
      case AnswerParser::Event::kEnd:
        // Bytes left over after the answer belong to no request; on a pooled connection they would
        // be read as the start of the next answer.
        reusable_ = sent_ && parser.KeepAlive() && pending.empty();
        return {};
    }
  }
}

}  // namespace

CallLimits::CallLimits(const Context& ctx, const Request& request)
    : ctx_(ctx),
      deadline_(ctx.Deadline().value_or(netconn::Deadline::max())),
      connect_limit_(request.connect_timeout.value_or(ConnectTimeLimit())),
      stall_limit_(request.stall_timeout),
      wake_on_cancel_(ctx.OnCancel([this] { waker_.Wake(); })) {}

netconn::Until CallLimits::Connecting() const {
  const auto now = netconn::Clock::now();
  // Compares against the room left before the largest time point, since adding a huge timeout to
  // `now` would overflow. In that case the Context's deadline alone applies.
  const auto limit =
      connect_limit_ < netconn::Deadline::max() - now ? now + connect_limit_ : deadline_;
  return {.deadline = std::min(deadline_, limit), .waker = &waker_};
}

// Until the first call of Moved, or without a stall limit, stalls_at_ is the largest time point
// and the Context's deadline decides.
netconn::Until CallLimits::Moving() const {
  return {.deadline = std::min(deadline_, stalls_at_), .waker = &waker_};
}

void CallLimits::Moved() {
  if (stall_limit_) stalls_at_ = netconn::Clock::now() + *stall_limit_;
}

Error CallLimits::WhileConnecting(Error failure) const {
  if (auto ended = ctx_.Err()) return *ended;
  return failure;
}

Error CallLimits::WhileMoving(Error failure) const {
  // The Context is asked first, because a wait gets only the earlier of two deadlines and its
  // time-out does not say which one passed.
  if (auto ended = ctx_.Err()) return *ended;
  if (stall_limit_ && failure.Is(ErrorKind::kTimeout)) {
    return Error(fmt::format("no byte moved for {}", text::FormatDuration(*stall_limit_)),
                 ErrorKind::kTimeout);
  }
  return failure;
}

Result<> Transfer(CallLimits& limits, const Request& request, const Exchange& exchange,
                  AnswerReceiver& receiver) {
  // A call that has ended sends nothing, not even on a connection that is open already.
  if (auto live = netconn::CheckUntil(limits.Moving()); !live) {
    return Fail(limits.WhileMoving(live.error()));
  }
  auto out = Prepare(exchange);
  if (!out) return Fail(out.error());
  const std::string key = PoolKey(request, exchange.url);
  const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  ConnectionPool& pool = ConnectionPool::Default();
  std::unique_ptr<Connection> connection = pool.Take(key);
  // Runs at most twice: only a reused connection can lead to a retry, and the second pass always
  // dials.
  for (;;) {
    const bool reused = connection != nullptr;
    if (!reused) {
      auto dialed = Dial(limits, request, exchange.url);
      if (!dialed) return Fail(dialed.error());
      connection = std::move(*dialed);
    }
    // Starts the stall limit afresh, so that time spent dialling or between exchanges does not
    // count as a stall.
    limits.Moved();
    Attempt attempt(limits, *connection, buffer.get());
    auto done = attempt.Run(*out, exchange.method == "HEAD", receiver);
    // No byte of an answer came, so the receiver has not been called and cannot see anything
    // twice.
    if (!done && reused && attempt.Retriable() && !Interrupted(done.error())) {
      connection.reset();
      continue;
    }
    // In all other cases the connection is destroyed on return, also when the receiver throws.
    if (done && attempt.Reusable() && !AsksToClose(exchange.headers)) {
      pool.Put(key, std::move(connection));
    }
    return done;
  }
}

}  // namespace kestovan::http
