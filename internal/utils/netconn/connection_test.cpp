#include "internal/utils/netconn/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/sys_text.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/host_peers/tls_peer.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::netconn {
namespace {

using namespace std::chrono_literals;

Until In(Clock::duration timeout) { return Until{.deadline = Clock::now() + timeout}; }

// A listening unix socket in a directory of the test's own.
class UnixListener {
 public:
  UnixListener() : path_((dir_.path() / "peer.sock").string()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }
  const std::string& path() const { return path_; }
  // The server's side of the next connection.
  UniqueFd Accept() { return UniqueFd(::accept(fd_.get(), nullptr, nullptr)); }

 private:
  test_support::TempDir dir_;
  std::string path_;
  UniqueFd fd_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// A TCP port of 127.0.0.1 on which nothing listens.
uint16_t ClosedPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(ConnectionTest, DialFailuresNameThePeer) {
  test_support::TempDir dir;
  const std::string missing = (dir.path() / "none.sock").string();
  const uint16_t port = ClosedPort();
  struct Case {
    std::string name;
    Result<std::unique_ptr<Connection>> dialed;
    std::string message;  // a prefix of the error text
    int error_number;     // 0: not a system call's failure
  } cases[] = {
      {"no socket file", Connection::DialUnix(missing, In(5s)),
       "dial unix " + missing + ": connect: no such file or directory", ENOENT},
      {"refused", Connection::DialTcp("127.0.0.1", port, In(5s)),
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port), ECONNREFUSED},
      {"unknown host", Connection::DialTcp("nosuch.invalid", 80, In(20s)),
       "lookup nosuch.invalid: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.dialed);
    EXPECT_TRUE(c.dialed.error().message().starts_with(c.message)) << c.dialed.error().message();
    const Error* os_error = c.dialed.error().Find(ErrorKind::kErrno);
    EXPECT_EQ(os_error != nullptr ? os_error->code() : 0, c.error_number);
  }
}

// A wait on a quiet peer sleeps until its deadline or its waker ends it, whichever comes first,
// and a waker signalled before the wait ends it at once.
TEST(ConnectionTest, WaitsEndAtTheDeadlineOrTheWakeUp) {
  UnixListener listener;
  auto connection = Connection::DialUnix(listener.path(), In(5s));
  ASSERT_TRUE(connection) << connection.error().message();
  UniqueFd quiet_server = listener.Accept();

  auto started = Clock::now();
  auto late = (*connection)->Wait(POLLIN, In(200ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));
  EXPECT_GE(Clock::now() - started, 200ms);

  Waker waker;
  std::jthread waking([&] {
    std::this_thread::sleep_for(100ms);
    waker.Wake();
  });
  started = Clock::now();
  auto woken = (*connection)->Wait(POLLIN, Until{.waker = &waker});
  ASSERT_FALSE(woken);
  EXPECT_TRUE(woken.error().Is(ErrorKind::kCanceled));
  EXPECT_LT(Clock::now() - started, 20s);
  waking.join();

  auto already = Connection::DialUnix(listener.path(), Until{.waker = &waker});
  ASSERT_FALSE(already);
  EXPECT_TRUE(already.error().Is(ErrorKind::kCanceled)) << already.error().message();
}

// A kept connection is worth reusing only while its server neither closed it nor sent anything.
TEST(ConnectionTest, IdleUntilTheServerClosesOrSends) {
  UnixListener listener;
  for (const std::string server_does : {"nothing", "close", "send"}) {
    SCOPED_TRACE(server_does);
    auto connection = Connection::DialUnix(listener.path(), In(5s));
    ASSERT_TRUE(connection) << connection.error().message();
    UniqueFd server = listener.Accept();
    if (server_does == "close") server.Close();
    if (server_does == "send") {
      ASSERT_EQ(::write(server.get(), "x", 1), 1);
    }
    const bool expected = server_does == "nothing";
    // The close or the byte reaches the client's socket a moment after the server's call.
    const auto deadline = Clock::now() + 20s;
    while ((*connection)->Idle() != expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ((*connection)->Idle(), expected);
  }
}

// Writes all of `bytes`, then reads until the server ends the stream.
Result<std::string> Exchange(Connection& connection, std::string_view bytes) {
  const Until until = In(20s);
  while (!bytes.empty()) {
    auto io = connection.Write(bytes);
    if (!io) return Fail(io.error());
    bytes.remove_prefix(io->bytes);
    if (io->wait != 0) {
      if (auto ready = connection.Wait(io->wait, until); !ready) return Fail(ready.error());
    }
  }
  std::string answer;
  char buffer[16384];
  for (;;) {
    auto io = connection.Read(buffer);
    if (!io) return Fail(io.error());
    if (io->end) return answer;
    answer.append(buffer, io->bytes);
    if (io->wait != 0) {
      if (auto ready = connection.Wait(io->wait, until); !ready) return Fail(ready.error());
    }
  }
}

// The peer is openssl s_server with a certificate for 127.0.0.1 from a CA of the test's own, and
// it requires a client certificate from the same CA.
TEST(ConnectionTest, TlsVerifiesTheServerAndPresentsTheClientCertificate) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("openssl", "openssl"));
  test_support::TempDir dir("kestovan-tls");
  auto server = host_peers::TlsServer::Start(dir.path());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string url = (*server)->Url("");
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const TlsFiles trusted{.ca_file = (*server)->ca_file(),
                         .cert_file = (*server)->client_cert_file(),
                         .key_file = (*server)->client_key_file()};
  struct Case {
    std::string name;
    TlsOptions options;
    std::string error;  // a part of the handshake's error; empty: it succeeds
  } cases[] = {
      {"unknown CA", {.host = "127.0.0.1"}, "tls: certificate verification failed: "},
      {"other name", {.host = "localhost", .files = trusted}, "hostname mismatch"},
      {"verified", {.host = "127.0.0.1", .files = trusted, .alpn = "\x08http/1.1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::DialTcp("127.0.0.1", port, In(20s));
    ASSERT_TRUE(connection) << connection.error().message();
    auto handshake = (*connection)->StartTls(c.options, In(20s));
    if (!c.error.empty()) {
      ASSERT_FALSE(handshake);
      EXPECT_NE(handshake.error().message().find(c.error), std::string::npos)
          << handshake.error().message();
      continue;
    }
    ASSERT_TRUE(handshake) << handshake.error().message();
    auto answer = Exchange(**connection, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 ok")) << *answer;
  }
}

}  // namespace
}  // namespace kestovan::netconn
