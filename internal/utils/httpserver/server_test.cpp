// The server over real sockets: raw requests as clients write them, right and wrong, and the
// waits that Stop must cut short.
#include "internal/utils/httpserver/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "internal/base/file_io.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::httpserver {
namespace {

using namespace std::chrono_literals;

// A client connected to the server on `port` of this host, each write sent at once; its reads
// give up after 30 s.
class Client {
 public:
  explicit Client(int port, int receiveBuffer = 0)
      : serverPort_(port), socket_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) {
      setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const int yes = 1;
    setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const timeval readLimit{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  int fd() const { return socket_.get(); }

  // Whether the server has taken the connection off its queue.
  bool Accepted() const { return ServerEnd().accepted; }
  // Whether the server has read all that this client wrote.
  bool AllRead() const {
    int unsent = -1;
    ioctl(fd(), TIOCOUTQ, &unsent);
    const ServerEndState end = ServerEnd();
    return unsent == 0 && end.accepted && end.unread == 0;
  }

  // Whether the server has closed its end (and this end has read all it sent).
  bool ClosedByServer() const {
    char next;
    return recv(fd(), &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Everything the server sends until it closes the connection.
  std::string ReadToEnd() const {
    std::string answer;
    char chunk[4096];
    for (ssize_t got; (got = recv(fd(), chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, got);
    return answer;
  }

 private:
  struct ServerEndState {
    bool accepted = false;  // only an accepted socket has a file, hence an inode
    unsigned long unread = 0;
  };
  // The server's end of this connection, as the kernel's table of connections shows it.
  ServerEndState ServerEnd() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd(), reinterpret_cast<sockaddr*>(&address), &size);
    const std::string local = fmt::format(":{:04X}", serverPort_);
    const std::string remote = fmt::format(":{:04X}", ntohs(address.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid,
          timeout, inode;
      fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode;
      if (localAddress.ends_with(local) && remoteAddress.ends_with(remote)) {
        // "<unsent>:<unread>" in hexadecimal.
        return {.accepted = inode != "0",
                .unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)};
      }
    }
    return {};
  }

  const int serverPort_;
  UniqueFd socket_;
};

// Sends `request`, then reads the answer. With a `piece` size, the request goes in pieces of
// that many bytes, each one read by the server before the next is sent.
std::string Exchange(int port, std::string_view request, size_t piece = 0) {
  Client client(port);
  for (std::string_view rest = request; !rest.empty();) {
    const std::string_view part = rest.substr(0, piece == 0 ? rest.size() : piece);
    EXPECT_EQ(WriteAll(client.fd(), part), 0);
    rest.remove_prefix(part.size());
    if (piece > 0) {
      EXPECT_TRUE(test_support::WaitUntil([&] { return client.AllRead(); }));
    }
  }
  return client.ReadToEnd();
}

std::string Answer(std::string_view statusLine, std::string_view contentType,
                   std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      statusLine, contentType, body.size(), body);
}
std::string Ok(std::string_view body) { return Answer("200 OK", "text/plain", body); }
std::string Refused(std::string_view status) {
  return Answer(status, "text/plain; charset=utf-8", fmt::format("{}\n", status));
}

// Answers what it was asked: the method, the path and the header fields.
Response Echo(const Request& request) {
  if (request.path == "/throw") throw std::runtime_error("no answer here");
  std::string seen = request.method + " " + request.path;
  for (const auto& [name, value] : request.headers) seen += " " + name + "=" + value;
  return Response{.status = 200, .contentType = "text/plain", .body = seen};
}

std::unique_ptr<Server> ListenOrDie(Handler handler, std::chrono::milliseconds ioTimeLimit) {
  auto server =
      Server::Listen(Options{.host = "127.0.0.1", .ioTimeLimit = ioTimeLimit}, std::move(handler));
  if (!server) throw std::runtime_error(server.error().message());
  return std::move(*server);
}

TEST(HttpServer, AnswersRawRequests) {
  const auto server = ListenOrDie(Echo, 1s);
  const std::string bigHead = "GET / HTTP/1.1\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // "": the server closes without answering
    size_t piece = 0;    // the client's writes, in bytes; 0: all at once
  };
  const Case cases[] = {
      {"GET with header fields", "GET /hello HTTP/1.1\r\nHost: h\r\nX-Trace:  v1 \r\n\r\n",
       Ok("GET /hello Host=h X-Trace=v1")},
      {"another method", "DELETE /hello HTTP/1.1\r\n\r\n", Ok("DELETE /hello")},
      {"HEAD, answered without the body", "HEAD /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\n"},
      {"path with escapes and a query", "GET /a%20b/%3f?x=1&y=%2F HTTP/1.1\r\n\r\n",
       Ok("GET /a b/?")},
      {"bare line feeds", "GET /lf HTTP/1.0\nHost: h\n\n", Ok("GET /lf Host=h")},
      {"a client that never sends", "", ""},
      {"body with Content-Length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       Ok("POST /p Content-Length=5")},
      {"head and body byte by byte", "PUT /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       Ok("PUT /p Content-Length=3"), 1},
      {"body shorter than its Content-Length",
       "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello", ""},
      {"body over 1 MiB", "POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       Refused("413 Content Too Large")},
      {"chunked body", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Refused("501 Not Implemented")},
      {"head over 64 KiB", bigHead, Refused("431 Request Header Fields Too Large")},
      {"request line without version", "GET /x\r\n\r\n", Refused("400 Bad Request")},
      {"target that is no path", "GET x HTTP/1.1\r\n\r\n", Refused("400 Bad Request")},
      {"unknown version", "GET /x HTTP/2.0\r\n\r\n", Refused("400 Bad Request")},
      {"malformed escape", "GET /%zz HTTP/1.1\r\n\r\n", Refused("400 Bad Request")},
      {"header field without colon", "GET /x HTTP/1.1\r\nHost h\r\n\r\n",
       Refused("400 Bad Request")},
      {"folded header field", "GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n", Refused("400 Bad Request")},
      {"two Content-Lengths",
       "POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       Refused("400 Bad Request")},
      {"a handler that throws", "GET /throw HTTP/1.1\r\n\r\n",
       Refused("500 Internal Server Error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(server->port(), c.request, c.piece), c.answer);
  }
}

using Clients = std::vector<std::unique_ptr<Client>>;

// How many of `clients` are in `state`.
size_t CountIn(const Clients& clients, bool (Client::*state)() const) {
  return static_cast<size_t>(
      std::ranges::count_if(clients, [state](const auto& client) { return (*client.*state)(); }));
}

// `count` clients that connect and send nothing, oldest first, once the server has settled:
// each of the `freeSlots` holds one of them, and those it had to close to make room are closed.
Clients HoldIdleClients(int port, size_t count, size_t freeSlots = kMaxConnections) {
  Clients clients;
  while (clients.size() < count) clients.push_back(std::make_unique<Client>(port));
  const size_t held = std::min(count, freeSlots);
  EXPECT_TRUE(test_support::WaitUntil([&] {
    return CountIn(clients, &Client::Accepted) == held &&
           CountIn(clients, &Client::ClosedByServer) == count - held;
  }));
  return clients;
}

TEST(HttpServer, AnswersWithinASecondWhileIdleClientsAreHeld) {
  for (const size_t idle : {size_t{3}, kMaxConnections, size_t{40}}) {
    SCOPED_TRACE(fmt::format("{} idle clients", idle));
    const auto server = ListenOrDie(Echo, 2min);
    const auto clients = HoldIdleClients(server->port(), idle);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(server->port(), "GET /metrics HTTP/1.1\r\n\r\n"), Ok("GET /metrics"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Once every slot is taken, each new connection closes the oldest one still awaiting its
    // request head, and no other.
    const size_t closed = idle < kMaxConnections ? 0 : idle - kMaxConnections + 1;
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return CountIn(clients, &Client::ClosedByServer) == closed; }));
    for (size_t i = 0; i < idle; ++i) {
      EXPECT_EQ(clients[i]->ClosedByServer(), i < closed) << "idle client " << i;
    }
  }
}

TEST(HttpServer, EvictionSparesAConnectionBeingAnswered) {
  std::latch entered(1), release(1);
  const auto server = ListenOrDie(
      [&](const Request& request) {
        if (request.path == "/slow") {
          entered.count_down();
          release.wait();
        }
        return Echo(request);
      },
      2min);
  Client slow(server->port());
  ASSERT_EQ(WriteAll(slow.fd(), "GET /slow HTTP/1.1\r\n\r\n"), 0);
  entered.wait();
  // The slow exchange is the oldest; the idle clients fill every other slot and more.
  const auto clients = HoldIdleClients(server->port(), 40, kMaxConnections - 1);
  EXPECT_EQ(Exchange(server->port(), "GET /quick HTTP/1.1\r\n\r\n"), Ok("GET /quick"));
  release.count_down();
  EXPECT_EQ(slow.ReadToEnd(), Ok("GET /slow"));
}

// Stop on its own task; true when it returned within a bound far below the I/O time limit.
bool StopsPromptly(Server& server) {
  auto stopped = std::async(std::launch::async, [&server] { server.Stop(); });
  return stopped.wait_for(30s) == std::future_status::ready;
}

TEST(HttpServer, StopWakesTheWaitOnAnIdleClient) {
  const auto server = ListenOrDie(Echo, 2min);
  Client client(server->port());
  ASSERT_TRUE(test_support::WaitUntil([&] { return client.Accepted(); }));
  EXPECT_TRUE(StopsPromptly(*server));
  EXPECT_EQ(client.ReadToEnd(), "");
}

TEST(HttpServer, StopWakesTheWaitsOnEveryIdleClientHeld) {
  const auto server = ListenOrDie(Echo, 2min);
  const auto clients = HoldIdleClients(server->port(), 40);
  EXPECT_TRUE(StopsPromptly(*server));
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return CountIn(clients, &Client::ClosedByServer) == clients.size(); }));
}

TEST(HttpServer, StopWakesTheWaitOnAClientThatTakesNoAnswer) {
  std::atomic<bool> answered = false;
  const auto server = ListenOrDie(
      [&](const Request&) {
        answered = true;
        return Response{.body = std::string(32 << 20, 'x')};
      },
      2min);
  Client client(server->port(), 4096);
  ASSERT_EQ(WriteAll(client.fd(), "GET / HTTP/1.1\r\n\r\n"), 0);
  ASSERT_TRUE(test_support::WaitUntil([&] { return answered.load(); }));
  EXPECT_TRUE(StopsPromptly(*server));
}

TEST(HttpServer, ShutdownGivesUpOnAHandlerStillRunning) {
  std::latch entered(1), release(1);
  const auto server = ListenOrDie(
      [&](const Request&) {
        entered.count_down();
        release.wait();
        return Response{};
      },
      2min);
  Client client(server->port());
  ASSERT_EQ(WriteAll(client.fd(), "GET / HTTP/1.1\r\n\r\n"), 0);
  entered.wait();
  auto shutdown = server->Shutdown(50ms);
  ASSERT_FALSE(shutdown);
  EXPECT_TRUE(shutdown.error().Is(ErrorKind::kTimeout)) << shutdown.error().message();
  release.count_down();
  EXPECT_TRUE(StopsPromptly(*server));
}

TEST(HttpServer, ATakenPortFails) {
  const auto first = ListenOrDie(Echo, 1s);
  auto second = Server::Listen(Options{.port = first->port()}, Echo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            fmt::format("listen tcp :{}: Address already in use", first->port()));
  EXPECT_EQ(second.error().code(), EADDRINUSE);
}

}  // namespace
}  // namespace kestovan::httpserver
