// The server runs one thread per TCP connection over blocking sockets: a test peer serves a
// handful of clients, and blocking code reads top to bottom like the protocol it speaks.
// One mutex guards all shared state and one condition variable announces every change, so
// waits for "a request arrived", "a piece was pushed" or "the fake stops" are all the same wait.
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"

namespace kestovan::fake {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 1 << 20;           // request line, header or chunk-size line
constexpr size_t kMaxBody = size_t{64} << 20;  // refuse absurd lengths rather than allocate them

// tolower() is undefined for negative values, which a plain char can hold for bytes above 127.
bool SameLetter(char x, char y) {
  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
}

using text::EqualFold;

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  // search() returns the matching part of the haystack, which is empty when there is no match; an
  // empty needle therefore counts as not found.
  return !std::ranges::search(haystack, needle, SameLetter).empty();
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test. send() may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True once the client closed or reset its side; pending input alone does not count.
bool PeerClosed(int fd) {
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  // The zero timeout makes this a look, not a wait, so WaitOnClient() can call it with the mutex
  // held. Input is not asked for in `events`, so unread bytes do not make poll() report anything.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Buffered reads from a connection, one line or one counted block at a time.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The next line without its "\n" and an "\r" before it; nullopt at the end of input or when
  // no line end comes within kMaxLine bytes.
  std::optional<std::string> Line() {
    size_t end;
    // Each round searches from pos_ again, since Fill() moves the unread bytes to the front of the
    // buffer and resets pos_.
    while ((end = buffer_.find('\n', pos_)) == std::string::npos) {
      if (buffer_.size() - pos_ > kMaxLine || !Fill()) return std::nullopt;
    }
    std::string line = buffer_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Takes n bytes however many reads they need and leaves what follows for the next call, so
  // requests sent back to back are not lost. Gives nullopt when the input ends first.
  std::optional<std::string> Exactly(size_t n) {
    while (buffer_.size() - pos_ < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string block = buffer_.substr(pos_, n);
    pos_ += n;
    return block;
  }

 private:
  bool Fill() {
    // Drops what was already handed out, so the buffer does not grow over a long connection. An
    // offset into the buffer found before this call no longer holds after it.
    buffer_.erase(0, pos_);
    pos_ = 0;
    char chunk[64 * 1024];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
};

// The whole text must be digits of the base: "1a" is 26 in base 16 but nullopt in base 10. Empty
// text, a sign, trailing characters, overflow and values above kMaxBody give nullopt as well.
std::optional<size_t> ParseSize(std::string_view digits, int base) {
  size_t value;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      value > kMaxBody) {
    return std::nullopt;
  }
  return value;
}

// Joins the chunks into one body: "5\r\nhello\r\n0\r\n\r\n" gives "hello". Trailer fields are read
// and thrown away, so that the next request starts at the right byte.
std::optional<std::string> ReadChunkedBody(Reader& reader) {
  std::string body;
  while (true) {
    const auto line = reader.Line();
    if (!line) return std::nullopt;
    // Anything from a ';' on is a chunk extension and is ignored: "5;a=b" has size 5.
    const auto size = ParseSize(Trim(std::string_view(*line).substr(0, line->find(';'))), 16);
    // The limit applies to the sum, so many small chunks cannot get past it either.
    if (!size || body.size() + *size > kMaxBody) return std::nullopt;
    if (*size == 0) break;
    const auto data = reader.Exactly(*size);
    const auto crlf = reader.Line();
    // The line break after the data must follow at once; a non-empty rest means that the stated
    // size was wrong.
    if (!data || !crlf || !crlf->empty()) return std::nullopt;
    body += *data;
  }
  while (true) {  // trailer fields, up to the blank line
    const auto line = reader.Line();
    if (!line) return std::nullopt;
    if (line->empty()) return body;
  }
}

// Input that ends before a request line is kClosed and gets no answer. Input that is wrong, or
// ends inside a request, is kMalformed, and Serve() answers it with a 400 before closing.
enum class ReadOutcome { kRequest, kClosed, kMalformed };

// Reads one request. Answers "100 Continue" itself when the client waits for it.
ReadOutcome ReadRequest(Reader& reader, int fd, Request& request) {
  std::optional<std::string> line;
  do {  // a client may send blank lines between requests
    line = reader.Line();
    if (!line) return ReadOutcome::kClosed;
  } while (line->empty());

  const size_t sp1 = line->find(' ');
  // Without a first space the search starts at npos and finds nothing; npos + 1 would wrap round
  // to 0. For "GET /a HTTP/1.1" the spaces are at 3 and 6, and the target is the two characters
  // from 4.
  const size_t sp2 = line->find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == 0 || sp2 == std::string::npos || sp2 == sp1 + 1) return ReadOutcome::kMalformed;
  request.method = line->substr(0, sp1);
  request.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line->substr(sp2 + 1);

  while (true) {
    line = reader.Line();
    if (!line) return ReadOutcome::kMalformed;
    if (line->empty()) break;
    const size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return ReadOutcome::kMalformed;
    request.headers.push_back(
        {line->substr(0, colon), std::string(Trim(std::string_view(*line).substr(colon + 1)))});
  }

  // Has to come before the body is read: a client that sent this header may hold the body back
  // until it gets the interim answer, and both sides would wait.
  const auto expect = request.Get("Expect");
  if (expect && EqualFold(*expect, "100-continue") &&
      !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return ReadOutcome::kClosed;
  }
  // Chunked coding goes before Content-Length when a request has both. With neither, the body
  // stays empty and nothing more is read.
  if (const auto coding = request.Get("Transfer-Encoding");
      coding && ContainsFold(*coding, "chunked")) {
    auto body = ReadChunkedBody(reader);
    if (!body) return ReadOutcome::kMalformed;
    request.body = std::move(*body);
  } else if (const auto length = request.Get("Content-Length")) {
    const auto size = ParseSize(*length, 10);
    if (!size) return ReadOutcome::kMalformed;
    auto body = reader.Exactly(*size);
    if (!body) return ReadOutcome::kMalformed;
    request.body = std::move(*body);
  }
  return ReadOutcome::kRequest;
}

bool WantsClose(const Request& request) {
  const auto connection = request.Get("Connection");
  // HTTP/1.0 closes unless the client asks to keep the connection; later versions keep it unless
  // the client asks to close.
  if (request.version == "HTTP/1.0") return !connection || !EqualFold(*connection, "keep-alive");
  return connection && EqualFold(*connection, "close");
}

// 1xx, 204 and 304 answers carry neither a body nor a length.
bool StatusHasBody(std::string_view status) {
  return !status.starts_with('1') && !status.starts_with("204") && !status.starts_with("304");
}

// Leaves out the blank line that ends the head, so that the caller can still add the header that
// tells how the body is delimited.
std::string Head(std::string_view status, const std::optional<std::string>& content_type,
                 const std::vector<Header>& headers) {
  std::string head = fmt::format("HTTP/1.1 {}\r\n", status);
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  for (const auto& h : headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  return head;
}

std::string Frame(Framing framing, std::string_view piece) {
  // A chunk is its length in hex, the data and a line break: 16 bytes go out as "10\r\n", the
  // bytes and "\r\n". An empty piece would come out as "0\r\n\r\n", the end of the body, so
  // callers must not frame one.
  return framing == Framing::kChunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)
                                      : std::string(piece);
}

// Ends a connection abruptly (a reset) once what was written so far has reached the client, so
// the client reads every earlier piece and then a read error.
void Cut(int fd) {
  // Waits until the socket's send queue is empty, because a reset discards what is still in it.
  // Gives up after about a second, or as soon as the client is gone.
  for (int tries = 0; tries < 1000 && !PeerClosed(fd); ++tries) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Lingering for zero seconds makes the close() in Serve() send a reset instead of an orderly
  // end.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Finds `request`'s entry in a table keyed by target: its raw target first, then its path.
template <class Map, class Key>
auto Lookup(Map& table, const Request& request, const Key& key_of) {
  // An entry for "/a?x=1" thus wins over one for "/a", and "/a" catches that path with any other
  // query.
  auto it = table.find(key_of(request.target));
  if (it == table.end()) it = table.find(key_of(std::string(request.Path())));
  return it;
}

}  // namespace

// ---- Request and Reply ----

std::string_view Request::Path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

// Names match regardless of case, and the first of several equal headers wins; GetAll() returns
// all of them in the order received.
std::optional<std::string> Request::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::GetAll(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) values.push_back(h.value);
  }
  return values;
}

Reply Reply::Status(std::string status) {
  Reply reply;
  reply.status = std::move(status);
  return reply;
}
Reply Reply::Json(std::string body, std::string status) {
  Reply reply = Status(std::move(status));
  reply.content_type = "application/json";
  reply.body = std::move(body);
  return reply;
}
Reply Reply::Text(std::string body, std::string status) {
  Reply reply = Json(std::move(body), std::move(status));
  reply.content_type = "text/plain";
  return reply;
}
Reply Reply::Redirect(std::string location, std::string status) {
  Reply reply = Status(std::move(status));
  reply.headers.push_back({"Location", std::move(location)});
  return reply;
}
// Answer() holds such a reply back until ReleaseHung() is called after the request was recorded,
// then sends it like any other.
Reply Reply::Hang() {
  Reply reply;
  reply.hang = true;
  return reply;
}
// Answer() returns before writing anything, and Serve() then closes the connection.
Reply Reply::Drop() {
  Reply reply;
  reply.drop = true;
  return reply;
}

// ---- Shared state ----

struct Stream::State {
  // One served connection; the stream's thread for it watches `close`.
  struct Connection {
    std::optional<bool> close;  // set by Close(): clean or cut
  };

  StreamOptions options;
  std::deque<std::string> queue;  // pushed pieces not yet taken by a connection
  // Counted apart from the queue because a piece leaves the queue before it is sent;
  // WaitUntilDrained() needs both to be zero.
  size_t in_flight = 0;           // pieces taken and still being written
  // Points to objects on the stacks of ServeStream() calls; each call removes its own entry under
  // the mutex before it returns.
  std::vector<Connection*> open;  // served connections, oldest first
  size_t connections = 0;
  // Refuse() sets it together with `refusals`, so it holds a value whenever that count is above
  // zero.
  std::optional<Reply> refusal;
  size_t refusals = 0;
};

struct FakeOrchestrator::Impl {
  // Impl has external linkage, so the types of its members are its own, not file-local ones.
  struct Script {
    std::vector<Reply> replies;
    size_t next = 0;

    Reply Take() {
      // The last reply repeats for good: with replies A and B the calls give A, B, B and so on.
      // The list must not be empty, as size() - 1 would wrap round; Route() and SetDefault() see
      // to that.
      const Reply& reply = replies[std::min(next, replies.size() - 1)];
      if (next < replies.size()) ++next;
      return reply;
    }
  };

  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  int listen_fd = -1;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // notified on every change below
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Script> routes;  // (method, target)
  // One script for all requests without a route, so unrelated requests move it on together.
  Script fallback{{Reply::Status("404 Not Found")}};
  std::map<std::string, std::shared_ptr<Stream::State>> streams;  // GET target
  uint64_t releases = 0;                                          // ReleaseHung() calls so far
  std::vector<Request> requests;
  std::function<void(const Request&)> observer;
  std::list<Connection> connections;
  uint64_t accepted = 0;

  void AcceptLoop();
  void Serve(Connection& connection, int fd, uint64_t serial);
  // Stores `request`; returns the ReleaseHung() count seen at that moment, so a release that
  // follows a test's wait for the request always frees it.
  uint64_t Record(const Request& request);
  Reply TakeReply(const Request& request);
  bool Answer(int fd, const Request& request, const Reply& reply, uint64_t released);
  bool ServeStream(int fd, const Request& request, uint64_t released, Stream::State& stream);

  // Waits until `ready()` holds or `deadline` passes. False when the fake stops or the client
  // hangs up first. The client is checked every few milliseconds: nothing notifies a hang-up.
  template <class Ready>
  bool WaitOnClient(std::unique_lock<std::mutex>& lock, int fd, Ready ready,
                    Clock::time_point deadline = Clock::time_point::max()) {
    while (true) {
      if (stopping) return false;
      if (ready()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return true;
      if (PeerClosed(fd)) return false;
      changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
  }
};

void FakeOrchestrator::Impl::AcceptLoop() {
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu);
    // Stop() sets the flag and shuts down the listed connections under this same mutex. A new
    // connection is therefore either in the list in time for that, or closed here.
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Joins and removes the connections that have ended. Serve() sets `done` as its last step
    // under the mutex, so the join is short and does not need the mutex held here.
    std::erase_if(connections, [](Connection& c) {
      if (c.done) c.thread.join();
      return c.done;
    });
    // Sends small pieces at once instead of letting the kernel gather them while earlier data is
    // unacknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A list keeps its elements in place, so the reference given to the thread stays valid while
    // others come and go. The mutex is held until the thread is stored, so `done` cannot be seen
    // before that.
    Connection& connection = connections.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread(
        [this, &connection, fd, serial = ++accepted] { Serve(connection, fd, serial); });
  }
}

void FakeOrchestrator::Impl::Serve(Connection& connection, int fd, uint64_t serial) {
  Reader reader(fd);
  while (true) {
    Request request;
    request.connection = serial;
    const ReadOutcome outcome = ReadRequest(reader, fd, request);
    if (outcome == ReadOutcome::kMalformed) {
      SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    if (outcome != ReadOutcome::kRequest) break;
    // Recorded before any answer is chosen, so a route, reply or stream that the observer sets
    // already applies to this very request.
    const uint64_t released = Record(request);

    std::shared_ptr<Stream::State> stream;
    if (request.method == "GET") {
      std::lock_guard lock(mu);
      // Streams are looked up first and so hide a GET route for the same target. The shared
      // pointer is copied because the mutex is released before the stream is served.
      if (auto it = Lookup(streams, request, std::identity{}); it != streams.end()) {
        stream = it->second;
      }
    }
    const bool keep = stream ? ServeStream(fd, request, released, *stream)
                             : Answer(fd, request, TakeReply(request), released);
    if (!keep || WantsClose(request)) break;
  }
  // The close and the -1 happen under the mutex, so Stop() cannot shut down a descriptor number
  // that has since gone to something else.
  std::lock_guard lock(mu);
  ::close(fd);
  connection.fd = -1;
  connection.done = true;
}

uint64_t FakeOrchestrator::Impl::Record(const Request& request) {
  std::function<void(const Request&)> notify;
  uint64_t released;
  {
    std::lock_guard lock(mu);
    requests.push_back(request);
    // The observer is copied and then called without the mutex, so it may itself call the fake,
    // and OnRequest() may replace it meanwhile.
    notify = observer;
    released = releases;
  }
  changed.notify_all();
  if (notify) notify(request);
  return released;
}

Reply FakeOrchestrator::Impl::TakeReply(const Request& request) {
  std::lock_guard lock(mu);
  auto it = Lookup(routes, request, [&](std::string target) {
    // Routes are keyed by method too: a POST route does not answer a GET, which then gets the
    // fallback.
    return std::pair(request.method, std::move(target));
  });
  return it != routes.end() ? it->second.Take() : fallback.Take();
}

// Sends `reply`; true when the connection may carry another request.
bool FakeOrchestrator::Impl::Answer(int fd, const Request& request, const Reply& reply,
                                    uint64_t released) {
  {
    std::unique_lock lock(mu);
    const auto never = [] { return false; };
    // The condition never holds, so the wait ends well only at the deadline; a client that hangs
    // up, or Stop(), cuts it short and ends the connection.
    if (reply.delay.count() > 0 && !WaitOnClient(lock, fd, never, Clock::now() + reply.delay)) {
      return false;
    }
    // Compares with the count taken when the request was recorded. If that was 2, a release that
    // makes it 3 frees the request, even when it came before this wait began.
    if (reply.hang && !WaitOnClient(lock, fd, [&] { return releases > released; })) return false;
  }
  if (reply.drop) return false;

  std::string response = Head(reply.status, reply.content_type, reply.headers);
  const bool body = StatusHasBody(reply.status);
  if (body) response += fmt::format("Content-Length: {}\r\n", reply.body.size());
  response += "\r\n";
  // A HEAD request gets the length the body would have, but not the body, whose bytes the client
  // would take for the start of the next answer.
  if (body && request.method != "HEAD") response += reply.body;
  return SendAll(fd, response);
}

// Serves one connection of `stream`; true when the connection may carry another request
// (only after a refusal: a served stream owns its connection to the end).
bool FakeOrchestrator::Impl::ServeStream(int fd, const Request& request, uint64_t released,
                                         Stream::State& stream) {
  std::unique_lock lock(mu);
  ++stream.connections;
  changed.notify_all();
  if (stream.refusals > 0) {
    --stream.refusals;
    // Copied before the mutex is released, since Refuse() may replace it while the answer is being
    // sent.
    const Reply reply = *stream.refusal;
    lock.unlock();
    return Answer(fd, request, reply, released);
  }

  Stream::State::Connection self;
  stream.open.push_back(&self);
  const StreamOptions options = stream.options;
  lock.unlock();

  std::string head = Head("200 OK", options.content_type, {});
  head += options.framing == Framing::kChunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                               : "Connection: close\r\n\r\n";
  bool alive = SendAll(fd, head);
  bool clean = true;
  size_t sent = 0;
  lock.lock();
  // `sent` counts replayed and pushed pieces alike: with two pieces in on_connect and close_after
  // 3, the connection ends after one pushed piece. It then ends cleanly, as `clean` is still true.
  while (alive && sent < options.close_after) {
    std::string piece;
    const bool replayed = sent < options.on_connect.size();
    if (replayed) {
      piece = options.on_connect[sent];
    } else {
      alive = WaitOnClient(lock, fd, [&] {
        // Only the newest connection takes pushed pieces, so after a reconnect an older one that
        // lingers cannot take pieces meant for its successor.
        return self.close || (stream.open.back() == &self && !stream.queue.empty());
      });
      if (!alive) break;
      // Checked before the queue, so pieces not yet taken stay there for the next connection.
      if (self.close) {
        clean = *self.close;
        break;
      }
      piece = std::move(stream.queue.front());
      stream.queue.pop_front();
      ++stream.in_flight;
    }
    // Released while sending, because a client that does not read can block send(), and the rest
    // of the fake must go on meanwhile.
    lock.unlock();
    // An empty piece from on_connect is counted but not sent; framed as a chunk it would end the
    // body.
    alive = piece.empty() || SendAll(fd, Frame(options.framing, piece));
    lock.lock();
    if (!replayed) --stream.in_flight;
    ++sent;
    changed.notify_all();
  }
  // Has to happen before `self` goes out of scope, and under the mutex, since Close() reaches it
  // through this list.
  std::erase(stream.open, &self);
  changed.notify_all();
  lock.unlock();

  if (alive && !clean) Cut(fd);
  // The empty chunk tells the client that the body is complete. After a cut it is left out, so the
  // client sees a broken body rather than a finished one.
  if (alive && clean && options.framing == Framing::kChunked) SendAll(fd, "0\r\n\r\n");
  return false;
}

// ---- FakeOrchestrator ----

Result<std::unique_ptr<FakeOrchestrator>> FakeOrchestrator::Start(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Failf("fake orchestrator: socket: {}", ErrnoText(errno));
  const int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // With port 0 the kernel picks a free port, and getsockname() then writes the real one into
  // `address`, from where the constructor gets it.
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(impl->listen_fd);
    return Failf("fake orchestrator: listen on 127.0.0.1:{}: {}", port, ErrnoText(error));
  }
  // Impl stays at the same heap address when its unique_ptr moves into the FakeOrchestrator, so
  // the thread may keep this plain pointer.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<FakeOrchestrator>(
      new FakeOrchestrator(std::move(impl), ntohs(address.sin_port)));
}

FakeOrchestrator::FakeOrchestrator(std::unique_ptr<Impl> impl, uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

FakeOrchestrator::~FakeOrchestrator() { Stop(); }

void FakeOrchestrator::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Makes a second call, such as the destructor's after an explicit Stop(), return without
    // joining the threads again.
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes accept()
    for (const auto& c : impl_->connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);  // wakes recv() and send()
    }
  }
  // Wakes threads that wait on the condition variable rather than on a socket; WaitOnClient() then
  // sees `stopping` and gives up.
  impl_->changed.notify_all();
  impl_->acceptor.join();
  // Joined without the mutex, because each Serve() has to take it once more before it can end.
  for (auto& c : impl_->connections) c.thread.join();  // the acceptor no longer adds any
  ::close(impl_->listen_fd);
}

std::string FakeOrchestrator::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeOrchestrator::Route(std::string method, std::string target, std::vector<Reply> script) {
  if (script.empty()) script.push_back(Reply::Status("404 Not Found"));
  std::lock_guard lock(impl_->mu);
  // Setting a route again replaces its script and starts from the first reply.
  impl_->routes[{std::move(method), std::move(target)}] = Impl::Script{std::move(script)};
}

void FakeOrchestrator::SetDefault(std::vector<Reply> script) {
  if (script.empty()) script.push_back(Reply::Status("404 Not Found"));
  std::lock_guard lock(impl_->mu);
  impl_->fallback = Impl::Script{std::move(script)};
}

void FakeOrchestrator::ReleaseHung() {
  {
    std::lock_guard lock(impl_->mu);
    // A count rather than a flag: it frees the requests recorded so far, while those that come
    // later hang until the next call.
    ++impl_->releases;
  }
  impl_->changed.notify_all();
}

Stream FakeOrchestrator::AddStream(std::string target, StreamOptions options) {
  std::lock_guard lock(impl_->mu);
  auto& state = impl_->streams[std::move(target)];
  // Asking again for a known target returns a handle to the same stream; its first options stay in
  // force and the new ones are ignored.
  if (!state) {
    state = std::make_shared<Stream::State>();
    state->options = std::move(options);
  }
  return Stream(this, state);
}

std::vector<Request> FakeOrchestrator::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeOrchestrator::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool FakeOrchestrator::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts all requests since the start, not since this call, and returns at once when there are
  // already enough. False means that the time ran out.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeOrchestrator::OnRequest(std::function<void(const Request&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

size_t FakeOrchestrator::TcpConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// ---- Stream ----

void Stream::Push(std::string bytes) {
  // An empty piece would put nothing on the wire, so it is not queued.
  if (bytes.empty()) return;
  {
    std::lock_guard lock(fake_->impl_->mu);
    state_->queue.push_back(std::move(bytes));
  }
  fake_->impl_->changed.notify_all();
}

void Stream::Close(bool clean) {
  {
    std::lock_guard lock(fake_->impl_->mu);
    // Ends the newest connection only. With none open the call has no effect and is not kept for a
    // later one.
    if (!state_->open.empty()) state_->open.back()->close = clean;
  }
  fake_->impl_->changed.notify_all();
}

void Stream::Refuse(Reply reply, size_t count) {
  std::lock_guard lock(fake_->impl_->mu);
  state_->refusal = std::move(reply);
  // Counts down by one per connection attempt: with 2, the next two get the refusal and the third
  // is served. Streams already open go on.
  state_->refusals = count;
}

void Stream::Accept() {
  std::lock_guard lock(fake_->impl_->mu);
  state_->refusals = 0;
}

size_t Stream::Connections() const {
  std::lock_guard lock(fake_->impl_->mu);
  return state_->connections;
}

bool Stream::WaitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(fake_->impl_->mu);
  return fake_->impl_->changed.wait_for(lock, timeout, [&] { return state_->connections >= n; });
}

bool Stream::Open() const {
  std::lock_guard lock(fake_->impl_->mu);
  return !state_->open.empty();
}

bool Stream::WaitUntilClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(fake_->impl_->mu);
  // Also true at once when no client has connected yet; wait for a connection first if the test
  // means one that ended.
  return fake_->impl_->changed.wait_for(lock, timeout, [&] { return state_->open.empty(); });
}

bool Stream::WaitUntilDrained(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(fake_->impl_->mu);
  // True once nothing is queued or being written. The bytes have then been handed to the socket,
  // which does not mean that the client has read them.
  return fake_->impl_->changed.wait_for(
      lock, timeout, [&] { return state_->queue.empty() && state_->in_flight == 0; });
}

}  // namespace kestovan::fake
