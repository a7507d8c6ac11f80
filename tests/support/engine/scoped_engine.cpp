/*
 * Relays HTTP between clients on a unix socket and the real engine, rewriting the target of
 * container lists on the way. One thread accepts; each connection then has a thread that reads
 * requests, records them and passes them on, and a second that copies answers back as raw bytes.
 * mu_ guards the records, the connection list and the set of open descriptors, through which
 * Stop() wakes threads blocked on a socket. A descriptor leaves that set before it is closed.
 */
#include "tests/support/engine/scoped_engine.hpp"

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestovan::harness {
namespace {

using json = nlohmann::json;

// Turns "%7B" back into "{". A '%' with fewer than two characters after it is copied as it stands,
// and so is '+'.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out +=
          static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Leaves letters, digits and "-_.~" alone and writes any other byte as two hex digits: "{" is
// 0x7B, so c >> 4 gives 7, c & 15 gives 11, and the result is "%7B". The bytes are taken as
// unsigned because a negative value would be no valid index, nor a valid argument to isalnum().
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsContainerList(std::string_view path) {
  if (path == "/containers/json") return true;
  // The second slash must be the one that starts the suffix, so just a version may stand before
  // it. In "/v1.41/containers/json" it is at 6, and 22 - 16 is 6; a further path segment in
  // between makes the two differ.
  return path.starts_with("/v") && path.ends_with("/containers/json") &&
         path.find('/', 1) == path.size() - std::string_view("/containers/json").size();
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process. send() may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends what `fd` has to `pending`; false once it ended or failed.
bool ReadMore(int fd, std::string& pending) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }
}

// The value of a header in a request head (case-insensitive name), or "".
std::string HeaderValue(std::string_view head, std::string_view name) {
  // Starts at the end of the request line, which is thereby skipped; `at` then stands on the line
  // break before each header.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end - at - 2);
    size_t colon = line.find(':');
    // The colon's position is compared first, which also guarantees that the line is long enough
    // for strncasecmp().
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return "";
}

}  // namespace

std::string ScopeContainerList(const std::string& target, const std::string& token) {
  const size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  if (!IsContainerList(path)) return target;
  std::vector<std::string> params;
  json filters = json::object();
  if (question != std::string::npos) {
    std::string_view query(target);
    query.remove_prefix(question + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view param = query.substr(0, amp);
      if (param.starts_with("filters=")) {
        // Parsing without exceptions yields a discarded value on bad JSON. That is no object, so
        // the check below returns the target unchanged and leaves the engine to judge it.
        filters = json::parse(PercentDecode(param.substr(8)), nullptr, false);
      } else {
        params.emplace_back(param);
      }
      query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    }
  }
  if (!filters.is_object() || filters.contains("name")) return target;
  // Keep the engine's one accepted form: every filter a list, or every filter a set.
  bool sets = !filters.empty() && filters.begin()->is_object();
  // With {"label":["a"]} the name is added as ["token"], with {"label":{"a":true}} as
  // {"token":true}. Without any filter the list form is used.
  filters["name"] = sets ? json{{token, true}} : json::array({token});
  // The filters go last, whatever their place in the query was; the other parameters keep their
  // order and their original encoding.
  params.push_back("filters=" + PercentEncode(filters.dump()));
  std::string scoped = path;
  char separator = '?';
  for (const auto& param : params) {
    scoped += separator + param;
    separator = '&';
  }
  return scoped;
}

Result<std::unique_ptr<ScopedEngine>> ScopedEngine::Start(std::string socketPath,
                                                          std::string token) {
  std::string upstream = "/var/run/docker.sock";
  if (const char* host = std::getenv("DOCKER_HOST");
      host != nullptr && std::string_view(host).starts_with("unix://")) {
    upstream = host + 7;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the field is refused too, since its terminating zero would not fit.
  if (socketPath.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return Failf("socket path too long: {}", socketPath);
  }
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  ::unlink(socketPath.c_str());
  // bind() fails on a path that exists, which is why a socket file left there is unlinked just
  // before.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Kept at once, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    return Failf("listen on {}: {}", socketPath, std::strerror(error));
  }
  return std::unique_ptr<ScopedEngine>(
      new ScopedEngine(std::move(socketPath), std::move(token), std::move(upstream), fd));
}

ScopedEngine::ScopedEngine(std::string socketPath, std::string token, std::string upstream,
                           int listenFd)
    : socketPath_(std::move(socketPath)),
      token_(std::move(token)),
      upstream_(std::move(upstream)),
      listenFd_(listenFd),
      acceptor_([this] { AcceptLoop(); }) {}

ScopedEngine::~ScopedEngine() { Stop(); }

void ScopedEngine::Stop() {
  // Only the first call gets past this line, so the threads are joined once even though the
  // destructor calls Stop() again.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above wakes accept4(). The descriptor is closed only after the join, so the
  // acceptor cannot use a number that has been given out again.
  acceptor_.join();
  ::close(listenFd_);
  std::list<Connection> connections;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads take mu_ to untrack their descriptors and to set `done`, so joining them with
    // mu_ held would deadlock. Swapping a list leaves its elements where they are, and the
    // references the threads hold stay valid.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.thread.join();
  ::unlink(socketPath_.c_str());
}

std::vector<EngineRequest> ScopedEngine::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScopedEngine::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t ScopedEngine::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ScopedEngine::Track(int fd) {
  std::lock_guard lock(mu_);
  open_.insert(fd);
  // Covers a connection that gets here after Stop() went through open_: stopping_ was set before
  // that, so the descriptor is shut down now and its reader does not block.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void ScopedEngine::Untrack(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
}

void ScopedEngine::AcceptLoop() {
  while (!stopping_) {
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Held until the thread is stored in its list element. The new thread needs mu_ to set `done`,
    // so JoinFinished() cannot find a finished connection whose thread member is still empty.
    std::lock_guard lock(mu_);
    JoinFinished();
    ++accepted_;
    Connection& connection = connections_.emplace_back();
    connection.thread = std::thread([this, client, &connection] {
      Serve(client);
      std::lock_guard done(mu_);
      connection.done = true;
    });
  }
}

void ScopedEngine::JoinFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // `done` is set in the thread's last locked step, so this join waits only for the thread to
    // return and cannot deadlock on mu_.
    it->thread.join();
    it = connections_.erase(it);
  }
}

void ScopedEngine::Serve(int client) {
  Track(client);
  int engine = ConnectUnix(upstream_);
  if (engine < 0) {
    Untrack(client);
    ::close(client);
    return;
  }
  Track(engine);
  // Answers go back as they come; requests are read one by one so that a list can be scoped.
  std::thread answers([client, engine] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(engine, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(client, std::string_view(buffer, static_cast<size_t>(n)))) break;
    }
    ::shutdown(client, SHUT_RDWR);
  });
  std::string pending;
  for (;;) {
    size_t headEnd;
    bool open = true;
    // `pending` may already hold the next request, or part of it, from an earlier read, so it is
    // searched before more is received.
    while (open && (headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      open = ReadMore(client, pending);
    }
    if (!open) break;
    std::string head = pending.substr(0, headEnd + 4);
    // A request without the header gives "", which strtoul() reads as 0: no body.
    size_t bodyLength = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
    while (open && pending.size() < head.size() + bodyLength) open = ReadMore(client, pending);
    if (!open) break;
    // A view into `pending`, valid until the erase at the end of the round; nothing may be
    // appended before then.
    std::string_view body(pending.data() + headEnd + 4, bodyLength);
    // "GET <target> HTTP/1.1": only the target may change.
    size_t firstSpace = head.find(' ');
    size_t secondSpace = head.find(' ', firstSpace + 1);
    if (firstSpace != std::string::npos && secondSpace != std::string::npos) {
      // For "GET /info HTTP/1.1" the spaces are at 3 and 9, so the target is the five characters
      // from 4.
      std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
      {
        std::lock_guard lock(mu_);
        requests_.push_back({head.substr(0, firstSpace), target, std::string(body),
                             std::chrono::steady_clock::now()});
      }
      if (head.starts_with("GET ")) {
        head.replace(firstSpace + 1, target.size(), ScopeContainerList(target, token_));
      }
    }
    if (!WriteAll(engine, head) || !WriteAll(engine, body)) break;
    pending.erase(0, headEnd + 4 + bodyLength);
  }
  ::shutdown(engine, SHUT_WR);
  // The engine's side is only half closed, so answers under way can still arrive. Both descriptors
  // stay open until the copying thread, which uses them, has ended.
  answers.join();
  Untrack(engine);
  Untrack(client);
  ::close(engine);
  ::close(client);
}

}  // namespace kestovan::harness
