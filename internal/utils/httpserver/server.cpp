#include "internal/utils/httpserver/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/log.hpp"

namespace kestovan::httpserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr size_t kChunkBytes = 16 * 1024;
// How long a finished exchange waits for the client's end of the connection (see Linger).
constexpr auto kLingerLimit = std::chrono::seconds(1);
// A failing accept (out of descriptors, mostly) is tried again after a pause, not in a loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

enum class Wake { kReady, kStopped, kTimedOut };

// Waits until `fd` is ready for `events` (a negative `fd`: only for the time), Stop was asked
// for, or `deadline` passes (Clock::time_point::max(): never). Stop wins over readiness, so a
// client that keeps sending cannot hold a stopping server. A failed poll counts as the end of
// the time.
Wake WaitFor(int fd, short events, int stop, Clock::time_point deadline) {
  while (true) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wake::kTimedOut;
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    pollfd fds[] = {{.fd = stop, .events = POLLIN, .revents = 0},
                    {.fd = fd, .events = events, .revents = 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wake::kTimedOut;
    if (fds[0].revents != 0) return Wake::kStopped;
    // An error or hang-up counts as ready: the read or write that follows reports it.
    if (fds[1].revents != 0) return Wake::kReady;
  }
}

// Where the head of `buffer` ends (after its blank line), or npos; LF alone ends a line too.
// The search starts at `from`, which must not lie past the start of the end's line break.
size_t HeadEnd(std::string_view buffer, size_t from) {
  for (size_t at = buffer.find('\n', from); at != std::string_view::npos;
       at = buffer.find('\n', at + 1)) {
    const std::string_view next = buffer.substr(at + 1, 2);
    if (next.starts_with('\n')) return at + 2;
    if (next == "\r\n") return at + 3;
  }
  return std::string_view::npos;
}

// One connection's exchange; each wait ends at its deadline or on Stop.
class Exchange {
 public:
  Exchange(int connection, int stop) : connection_(connection), stop_(stop) {}

  // The request head. A failure that is an HttpStatusError is the answer due; any other one
  // (the client closed, was too slow, Stop) leaves no one to answer.
  Result<RequestHead> ReadHead(Clock::time_point deadline) {
    const Error gone("the client left before its request was read");
    size_t searched = 0;
    size_t headEnd;
    while ((headEnd = HeadEnd(buffer_, searched)) == std::string::npos) {
      if (buffer_.size() == kMaxHeadBytes)
        return Fail(HttpStatusError("request head too large", 431));
      // The blank line's first line end may be among the last two bytes already read.
      searched = buffer_.size() < 2 ? 0 : buffer_.size() - 2;
      if (!Receive(buffer_, kMaxHeadBytes - buffer_.size(), deadline)) return Fail(gone);
    }
    auto head = ParseRequestHead(std::string_view(buffer_).substr(0, headEnd));
    if (!head) return head;
    if (head->contentLength > kMaxBodyBytes) {
      return Fail(HttpStatusError("request body too large", 413));
    }
    buffer_.erase(0, headEnd);
    return head;
  }

  // Reads and drops the body that follows `head`; false when the client left before its end.
  bool SkipBody(const RequestHead& head, Clock::time_point deadline) {
    // The head's read may have taken the body's first bytes (and more, which nobody reads).
    for (size_t bodyRead = buffer_.size(); bodyRead < head.contentLength;
         bodyRead += buffer_.size()) {
      buffer_.clear();
      if (!Receive(buffer_, head.contentLength - bodyRead, deadline)) return false;
    }
    return true;
  }

  // False when the client did not take all of `bytes`.
  bool Write(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      if (WaitFor(connection_, POLLOUT, stop_, deadline) != Wake::kReady) return false;
      const ssize_t sent = send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        bytes.remove_prefix(static_cast<size_t>(sent));
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Closing with unread bytes from the client (the rest of a refused request) would reset the
  // connection, and the reset can destroy the answer before the client has read it: so the
  // answer is ended by a half-close, and what the client still sends is read until its end.
  void Linger(Clock::time_point deadline) {
    shutdown(connection_, SHUT_WR);
    for (std::string ignored; Receive(ignored, kChunkBytes, deadline);) ignored.clear();
  }

 private:
  // Appends what the client sent next, at most `limit` bytes; false when it has closed or
  // failed, or the wait ended.
  bool Receive(std::string& buffer, size_t limit, Clock::time_point deadline) {
    char chunk[kChunkBytes];
    while (WaitFor(connection_, POLLIN, stop_, deadline) == Wake::kReady) {
      const ssize_t got = recv(connection_, chunk, std::min(limit, sizeof chunk), 0);
      if (got > 0) {
        buffer.append(chunk, static_cast<size_t>(got));
        return true;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
    return false;
  }

  const int connection_;
  const int stop_;
  std::string buffer_;  // what the client sent and the head's read has not yet taken
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(Options options, Handler handler) {
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(handler)));
  if (auto opened = server->Open(); !opened) return Fail(opened.error());
  try {
    server->thread_ = std::thread(&Server::Serve, server.get());
  } catch (const std::system_error& e) {
    return Failf("the server on port {} cannot start its thread: {}", server->port_, e.what());
  }
  return server;
}

Server::Server(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

Server::~Server() {
  Stop();
  if (listener_ >= 0) close(listener_);
  if (stop_ >= 0) close(stop_);
}

Result<> Server::Open() {
  const auto failure = [this](int error) {
    return Fail(Error(
        fmt::format("listen tcp {}:{}: {}", options_.host, options_.port, strerrordesc_np(error)),
        ErrorKind::kErrno, error));
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (!options_.host.empty() && inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1) {
    return failure(EINVAL);
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return failure(errno);
  // Only SO_REUSEADDR, which lets a restarted worker listen again at once; SO_REUSEPORT would
  // let a second listener share the port and take part of its requests, so a taken port fails.
  const int yes = 1;
  socklen_t size = sizeof address;
  if (setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return failure(errno);
  }
  port_ = ntohs(address.sin_port);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) return failure(errno);
  return {};
}

void Server::Serve() {
  while (true) {
    const Wake wake = WaitFor(listener_, POLLIN, stop_, Clock::time_point::max());
    if (wake == Wake::kStopped) break;
    Slot* slot = nullptr;
    if (wake == Wake::kReady && (slot = WaitForRoom()) == nullptr) break;
    const int connection =
        slot != nullptr ? accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
    if (connection >= 0) {
      StartConnection(*slot, connection);
    } else if (wake != Wake::kReady ||
               (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)) {
      if (WaitFor(-1, 0, stop_, Clock::now() + kAcceptPause) == Wake::kStopped) break;
    }
  }
  for (Slot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  std::lock_guard lock(endMutex_);
  ended_ = true;
  endChanged_.notify_all();
}

// A free slot for the connection that is waiting, or null once Stop was asked for. While every
// slot is taken, the connection that has waited longest for its request head is closed: its
// thread wakes, ends the exchange and frees the slot.
Server::Slot* Server::WaitForRoom() {
  std::unique_lock lock(slotsMutex_);
  while (!stopping_) {
    Slot* oldestAwaitingHead = nullptr;
    bool evicting = false;  // one closed connection already makes the room
    for (Slot& slot : slots_) {
      if (slot.phase == Phase::kFree) return &slot;
      evicting = evicting || slot.phase == Phase::kEvicted;
      if (slot.phase == Phase::kAwaitingHead &&
          (oldestAwaitingHead == nullptr || slot.accepted < oldestAwaitingHead->accepted)) {
        oldestAwaitingHead = &slot;
      }
    }
    if (!evicting && oldestAwaitingHead != nullptr) {
      oldestAwaitingHead->phase = Phase::kEvicted;
      // Its thread closes the descriptor only after freeing the slot under this lock, so the
      // descriptor is still this connection's.
      shutdown(oldestAwaitingHead->connection, SHUT_RDWR);
    }
    slotsChanged_.wait(lock);
  }
  return nullptr;
}

void Server::StartConnection(Slot& slot, int connection) {
  // The slot's last thread has freed it already and only has to return.
  if (slot.thread.joinable()) slot.thread.join();
  {
    std::lock_guard lock(slotsMutex_);
    slot.phase = Phase::kAwaitingHead;
    slot.connection = connection;
    slot.accepted = Clock::now();
  }
  try {
    slot.thread = std::thread(&Server::ServeConnection, this, std::ref(slot), connection);
  } catch (const std::system_error& e) {
    log::Printf("[HTTP] A connection on port {} is closed unanswered, no thread for it: {}", port_,
                e.what());
    ReleaseSlot(slot);
  }
}

void Server::ServeConnection(Slot& slot, int connection) {
  Exchange exchange(connection, stop_);
  const auto requestDeadline = Clock::now() + options_.ioTimeLimit;
  auto head = exchange.ReadHead(requestDeadline);
  const bool answerDue = head || head.error().kind() == ErrorKind::kHttpStatus;
  if (answerDue && BeginAnswer(slot) && (!head || exchange.SkipBody(*head, requestDeadline))) {
    const Response response = head ? Answer(head->request) : StatusResponse(head.error().code());
    const bool withBody = !head || head->request.method != "HEAD";
    const auto deadline = Clock::now() + options_.ioTimeLimit;
    if (exchange.Write(EncodeResponse(response, withBody), deadline)) {
      exchange.Linger(std::min(deadline, Clock::now() + kLingerLimit));
    }
  }
  ReleaseSlot(slot);
}

// Marks the connection as one being answered, which no eviction closes; false when it was
// closed to make room before its head came.
bool Server::BeginAnswer(Slot& slot) {
  std::lock_guard lock(slotsMutex_);
  if (slot.phase == Phase::kEvicted) return false;
  slot.phase = Phase::kAnswering;
  return true;
}

void Server::ReleaseSlot(Slot& slot) {
  int connection;
  {
    std::lock_guard lock(slotsMutex_);
    connection = std::exchange(slot.connection, -1);
    slot.phase = Phase::kFree;
    slotsChanged_.notify_all();
  }
  close(connection);
}

Response Server::Answer(const Request& request) {
  std::string failure;
  try {
    return handler_(request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception of unknown type";
  }
  log::Printf("[HTTP] Handler of {} {} failed: {}", request.method, request.path, failure);
  return StatusResponse(500);
}

void Server::RequestStop() {
  {
    std::lock_guard lock(slotsMutex_);
    stopping_ = true;
    slotsChanged_.notify_all();
  }
  const uint64_t one = 1;
  // Nothing to do when the write fails: only a counter at its maximum refuses, and the
  // descriptor is readable then too.
  [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
}

void Server::Stop() {
  RequestStop();
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

Result<> Server::Shutdown(std::chrono::nanoseconds limit) {
  RequestStop();
  {
    std::unique_lock lock(endMutex_);
    if (!endChanged_.wait_for(lock, limit, [this] { return ended_; })) {
      return Fail(Context::DeadlineExceeded());
    }
  }
  Stop();
  return {};
}

}  // namespace kestovan::httpserver
