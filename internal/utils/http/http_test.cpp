/*
 * Drives the HTTP client against live peers on the local machine and checks both what reaches the
 * wire and what the caller gets back. Most tests start a cpp-httplib server whose handlers run on
 * other threads and record each request in locals captured by reference; the test reads those
 * locals once Do or DoStreaming has returned. A raw unix socket and the fake orchestrator take
 * over where exact bytes, odd reason phrases or connection counts matter. Handlers that hang poll
 * an atomic flag, which has to be set before the server is destroyed, because its destructor waits
 * for the serving thread.
 */
#include "internal/utils/http/http.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/file_io.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/host_peers/tls_peer.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::http {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on a free port of 127.0.0.1, serving on its own thread.
class Server {
 public:
  // The port is bound first, so it is known before the thread exists, and the blocking accept loop
  // then runs on that thread. The constructor returns only once the loop is running: httplib's
  // stop() does nothing on a server that is not yet running, so an early destructor would
  // otherwise join a thread that never ends.
  Server() {
    server_.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, so it has to come before the join. The loop also waits
  // for handlers still at work, so a handler that blocks must be released before this runs.
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& operator*() { return server_; }
  // Routes are added while the server already listens, so a test registers them before it sends
  // the request that needs them.
  httplib::Server* operator->() { return &server_; }
  std::string Url(std::string_view path = "") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

using test_support::ReadFile;

// Sends one request per method and body combination and compares what the server saw, including
// the headers that must be missing.
TEST(HttpTest, SendsOnlyTheCallersHeaders) {
  Server server;
  httplib::Request seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    // The copy is made on a server thread before the answer goes out, so it is complete by the
    // time Do returns with that answer.
    seen = req;
    res.status = 204;
  };
  server->Get("/p", record);
  server->Put("/p", record);
  server->Post("/p", record);
  server->Delete("/p", record);
  const std::string big(4096, 'x');  // over 1 KiB: where clients start to ask for 100-continue
  struct Case {
    std::string method;
    std::optional<std::string> body;
    // nullopt means that the header must be absent, which is not the same as a length of "0".
    std::optional<std::string> content_length;
  } cases[] = {
      {"GET", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, std::nullopt},
      {"PUT", std::nullopt, "0"},
      {"POST", std::nullopt, "0"},
      {"PUT", big, std::to_string(big.size())},
      {"POST", "{}\n", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Cleared for each case, so that a request that never arrived cannot pass on the values of the
    // one before it.
    seen = {};
    Request request{.method = c.method,
                    .url = server.Url("/p"),
                    .headers = {{"X-One", "1"}, {"X-Two", "two words"}},
                    .body = c.body};
    auto response = Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 204);
    EXPECT_EQ(seen.method, c.method);
    // A case without a body must arrive as an empty one. For "{}\n" the expected length is 3: two
    // braces and the line feed.
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.get_header_value("X-One"), "1");
    EXPECT_EQ(seen.get_header_value("X-Two"), "two words");
    if (c.content_length) {
      EXPECT_EQ(seen.get_header_value("Content-Length"), *c.content_length);
    } else {
      EXPECT_FALSE(seen.has_header("Content-Length"));
    }
    for (const char* absent : {"Accept", "User-Agent", "Expect", "Content-Type", "Accept-Encoding",
                               "Transfer-Encoding"}) {
      EXPECT_FALSE(seen.has_header(absent)) << absent;
    }
  }
}

// A 404 still gives a Response rather than an error, since any complete answer counts as a success
// of the transfer.
TEST(HttpTest, ReturnsStatusHeadersAndBody) {
  Server server;
  server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Answer", "42");
    res.set_content("nothing here", "text/plain");
  });
  auto response = Do(Context::Background(), {.url = server.Url("/missing")});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->Status(), "404 Not Found");
  EXPECT_EQ(response->body, "nothing here");
  // The server set "X-Answer", so finding it as "x-answer" shows that the lookup ignores case. A
  // missing header would give nullopt, which equals no string.
  EXPECT_EQ(response->Header("x-answer"), "42");
  EXPECT_EQ(response->Header("content-type"), "text/plain");
  EXPECT_EQ(response->url, server.Url("/missing"));
}

// Two servers on the same address but different ports are two origins, which is what separates
// kSameOrigin from kAnyHttp here. Each case checks the final answer and also which server was
// reached, and with what.
TEST(HttpTest, Redirects) {
  Server server, other;
  httplib::Request last, last_other;
  // Builds a handler that stores the request in the given local. The handler keeps a reference to
  // `last` or `last_other`, not a copy, so the loop below can inspect and reset them.
  auto target = [](httplib::Request& into) {
    return [&into](const httplib::Request& req, httplib::Response& res) {
      into = req;
      res.set_content("arrived " + req.method, "text/plain");
    };
  };
  for (const char* path : {"/target"}) {
    server->Get(path, target(last));
    server->Put(path, target(last));
    other->Get(path, target(last_other));
  }
  // The location is copied into the handler, which runs long after this call has returned.
  auto redirect = [](int status, std::string location) {
    return [status, location](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    };
  };
  // "/target" is a relative location, so the client has to resolve it against the server that sent
  // the redirect. "/elsewhere" gives a full URL with the other port.
  server->Put("/303", redirect(303, "/target"));
  server->Put("/307", redirect(307, "/target"));
  server->Get("/same", redirect(302, "/target"));
  server->Get("/elsewhere", redirect(302, other.Url("/target")));
  server->Get("/ftp", redirect(302, "ftp://127.0.0.1/x"));
  server->Get("/loop", redirect(302, "/loop"));

  struct Case {
    std::string name, method, path;
    Redirects policy;
    int status;        // 0: an error is expected
    std::string body;  // the final answer's body, or a part of the error text
    // Left empty where `last` has nothing to show: the redirect was not followed, it failed, or it
    // ended at the other server, which records into `last_other`.
    std::string method_at_target;
  } cases[] = {
      {"none keeps the 3xx", "GET", "/same", Redirects::kNone, 302, "", ""},
      {"same origin followed", "GET", "/same", Redirects::kSameOrigin, 200, "arrived GET", "GET"},
      {"other port not followed", "GET", "/elsewhere", Redirects::kSameOrigin, 302, "", ""},
      {"any http follows other port", "GET", "/elsewhere", Redirects::kAnyHttp, 200, "arrived GET",
       ""},
      {"303 turns PUT into GET", "PUT", "/303", Redirects::kSameOrigin, 200, "arrived GET", "GET"},
      {"307 keeps PUT and body", "PUT", "/307", Redirects::kSameOrigin, 200, "arrived PUT", "PUT"},
      {"other scheme refused", "GET", "/ftp", Redirects::kAnyHttp, 0,
       "redirect to unsupported protocol scheme \"ftp\"", ""},
      {"loop stops", "GET", "/loop", Redirects::kSameOrigin, 0, "stopped after 10 redirects", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are reset, because an empty method is the sign that a server was not reached in
    // this case.
    last = {};
    last_other = {};
    Request request{
        .method = c.method,
        .url = server.Url(c.path),
        .headers = {{"X-Jwt-Token", "secret-token"}},
        .body = c.method == "PUT" ? std::optional<std::string>("payload") : std::nullopt,
        .redirects = c.policy};
    auto response = Do(Context::Background(), request);
    // The error cases end here, since a failed result holds no response for the checks below to
    // read.
    if (c.status == 0) {
      ASSERT_FALSE(response.has_value());
      EXPECT_NE(response.error().message().find(c.body), std::string::npos)
          << response.error().message();
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (c.policy == Redirects::kSameOrigin) {
      EXPECT_TRUE(last_other.method.empty()) << "nothing may reach another origin";
    }
    // On the same origin the caller's own header must survive the hop. A 307 repeats the PUT with
    // "payload", while a 303 becomes a GET that carries neither the body nor a Content-Type.
    if (!c.method_at_target.empty()) {
      EXPECT_EQ(last.method, c.method_at_target);
      EXPECT_EQ(last.get_header_value("X-Jwt-Token"), "secret-token");
      EXPECT_EQ(last.body, c.method_at_target == "PUT" ? "payload" : "");
      EXPECT_FALSE(c.method_at_target == "GET" && last.has_header("Content-Type"));
    }
  }
}

// Runs the same chunked answer twice: once read to its end, once stopped by the body callback.
TEST(HttpTest, StreamsBodyPieces) {
  Server server;
  server->Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // `offset` counts the bytes written so far. The provider is
                                       // called at 0, 6 and 12 and writes six bytes each time; at
                                       // 18 it reports the end, so the whole body is three lines.
                                       if (offset >= 3 * 6) {
                                         sink.done();
                                         return true;
                                       }
                                       sink.write("line \n", 6);
                                       return true;
                                     });
  });
  std::string received;
  int heads = 0;
  StreamCallbacks callbacks{.on_head =
                                [&](const Response& head) {
                                  // Counted rather than just noted, so that a head delivered twice
                                  // would fail the test.
                                  ++heads;
                                  EXPECT_EQ(head.status, 200);
                                  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
                                  return true;
                                },
                            .on_body =
                                [&](std::string_view piece) {
                                  // The piece is a view of data owned by the transfer, so its
                                  // bytes are copied before the callback returns.
                                  received.append(piece);
                                  return true;
                                }};
  auto response = DoStreaming(Context::Background(), {.url = server.Url("/stream")}, callbacks);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, "line \nline \nline \n");
  EXPECT_TRUE(response->body.empty());

  // A callback that stops the transfer ends it without an error.
  received.clear();
  // Returning false at the first piece must end the transfer before the second chunk is delivered,
  // so exactly one line of six bytes is expected.
  callbacks.on_body = [&](std::string_view piece) {
    received.append(piece);
    return false;
  };
  response = DoStreaming(Context::Background(), {.url = server.Url("/stream")}, callbacks);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(received, "line \n");
}

// The handler answers nothing until `release` is set, so each of the three calls can end only
// through its own limit: a cancelled Context, the timeout, or the stall limit.
TEST(HttpTest, ContextAndTimeLimitEndAHungExchange) {
  Server server;
  std::atomic<bool> release{false};
  server->Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.status = 204;
  });
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The jthread joins at the end of the block, on an early return from a failed assertion too.
    // It holds its own copy of the cancel function.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    // The query is there to be left out: the expected error text below names the URL without
    // "?token=abc".
    auto response = Do(ctx, {.url = server.Url("/hang?token=abc")});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(Context::Canceled()));
    EXPECT_EQ(response.error().message(),
              fmt::format("Get \"{}\": context canceled", server.Url("/hang")));
  }
  {
    // The Context has no deadline of its own, yet the request's timeout must be reported as the
    // same error that an expired Context gives.
    auto response = Do(Context::Background(), {.url = server.Url("/hang"), .timeout = 100ms});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(Context::DeadlineExceeded()));
  }
  {
    // The request's own limit is a time-out too, known by its kind rather than its text.
    auto response = Do(Context::Background(), {.url = server.Url("/hang"), .stall_timeout = 1s});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(ErrorKind::kTimeout)) << response.error().message();
    // Callers tell a stalled peer from a deliberate cancellation by the kind, so the two must not
    // overlap.
    EXPECT_FALSE(response.error().Is(ErrorKind::kCanceled));
  }
  // The handlers of the abandoned requests may still be looping on server threads. Without this
  // the server's destructor would wait for them for ever.
  release = true;
}

// Tests both sides of the boundary with a body of 5000 bytes: a limit of 4999 refuses it, a limit
// of 5000 accepts it.
TEST(HttpTest, AnAnswerOverTheBodyLimitIsRefusedWhileItIsRead) {
  Server server;
  server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  auto refused = Do(Context::Background(), {.url = server.Url("/big?token=t"), .body_limit = 4999});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("Get \"{}\": answer body exceeds the limit of 4999 bytes", server.Url("/big")));
  auto fits = Do(Context::Background(), {.url = server.Url("/big"), .body_limit = 5000});
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 5000u);
  // The default is 32 times 1,048,576, that is 33,554,432 bytes.
  EXPECT_EQ(Request{}.body_limit, 32u << 20);
}

// A TLS peer that requires a client certificate: the handshake fails without one and
// succeeds with the request's certificate and key.
TEST(HttpTest, PresentsTheClientCertificateToAPeerThatRequiresOne) {
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("openssl", "openssl"));
  test_support::TempDir dir("kestovan-tls");
  auto server = host_peers::TlsServer::Start(dir.path());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  // The trust anchor is set for the first call already, so the client certificate and key are all
  // that differs between the refused and the answered request.
  Request request{.url = (*server)->Url("/"), .ca_file = (*server)->ca_file(), .timeout = 20s};
  auto refused = Do(Context::Background(), request);
  EXPECT_FALSE(refused.has_value());

  request.cert_file = (*server)->client_cert_file();
  request.key_file = (*server)->client_key_file();
  auto answered = Do(Context::Background(), request);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
}

// A transfer on a silent peer sleeps in the kernel instead of waking on a timer, and a
// cancellation still ends it at once. Its thread's voluntary context switches count its
// wake-ups: polling every 50 ms would make some 20 in the second watched here.
TEST(HttpTest, AnIdleTransferSleepsUntilItIsCancelled) {
  Server server;
  std::atomic<bool> asked{false};
  std::atomic<bool> release{false};
  server->Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    // Tells the test that the request has arrived, so the watched second does not start while the
    // client is still connecting.
    asked = true;
    while (!release) std::this_thread::sleep_for(5ms);
    res.status = 204;
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Written by the transfer thread and read only after the join, so it needs no lock.
  std::optional<Result<Response>> result;
  long wakeups = -1;
  // RUSAGE_THREAD reports on the calling thread alone, so both readings are taken inside the
  // thread that runs Do. Their difference covers just that call.
  std::thread transfer([&, ctx = ctx] {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    result = Do(ctx, {.url = server.Url("/hang")});
    getrusage(RUSAGE_THREAD, &after);
    wakeups = after.ru_nvcsw - before.ru_nvcsw;
  });
  // Bounds the wait, so that a request that never arrives leads to failed checks and not to an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(1s);  // the idle second being watched
  // The handler is released only after the join, so it cannot be an answer that ends the transfer:
  // Do has to return because of the cancellation.
  cancel();
  transfer.join();
  release = true;
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().Is(ErrorKind::kCanceled)) << result->error().message();
  // The bound leaves room for the few waits of connecting, sending and being cancelled, yet stays
  // well below the 20 or so that polling would cause.
  EXPECT_LT(wakeups, 8);
}

// The inner block starts a server just to learn a free port and then closes it, so the connection
// attempt finds no listener there.
TEST(HttpTest, TransportFailureNamesMethodAndUrl) {
  int port;
  {
    Server closed;
    port = closed.port();
  }
  auto response = Do(Context::Background(),
                     {.method = "PUT", .url = fmt::format("http://127.0.0.1:{}/x", port)});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(
      response.error().message().starts_with(fmt::format("Put \"http://127.0.0.1:{}/x\": ", port)))
      << response.error().message();
}

// Sent as written, the CR LF inside the value would end the X-A line and make X-Injected a header
// of its own.
TEST(HttpTest, RefusesHeaderInjection) {
  auto response = Do(Context::Background(),
                     {.url = "http://127.0.0.1:1/", .headers = {{"X-A", "v\r\nX-Injected: 1"}}});
  ASSERT_FALSE(response.has_value());
}

TEST(HttpTest, SpeaksOverUnixSocket) {
  // A socket file left by an earlier run would make bind fail, so the path is unlinked first and
  // again at the end.
  std::string path = ::testing::TempDir() + "/http_test.sock";
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the array is copied into the zeroed structure, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening starts before the peer thread does, so the client's connection is queued even if
  // accept has not been reached yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string request_head;
  std::thread peer([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    // The request head may arrive in several reads, so they are collected until the blank line
    // that ends it. A closed or failed connection ends the loop too.
    while (request_head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      request_head.append(buf, static_cast<size_t>(n));
    }
    // The reason phrase is not the standard one for 200, so it can only come from the status line.
    // Content-Length matches the two bytes of "{}".
    std::string answer = "HTTP/1.1 200 Engine Fine\r\nContent-Length: 2\r\n\r\n{}";
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
  });
  auto response = Do(Context::Background(),
                     {.url = "http://localhost/v1.41/containers/json", .unix_socket_path = path});
  // `request_head` is written by the peer thread and must not be read before this join.
  peer.join();
  ::close(listener);
  ::unlink(path.c_str());
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->Status(), "200 Engine Fine");
  EXPECT_EQ(response->body, "{}");
  EXPECT_TRUE(request_head.starts_with("GET /v1.41/containers/json HTTP/1.1\r\n")) << request_head;
}

// A body read from an open file arrives whole with its length, also when a 307 makes the
// client send it a second time.
TEST(HttpTest, SendsABodyFromAnOpenFile) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "upload.bin").string();
  std::string content(300000, 'x');
  // The letters repeat from 'a' to 'z', index 26 being 'a' again, so most pieces sent out of place
  // would show, as they would not in a body of equal bytes.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before it is opened for the upload.
  std::ofstream(path, std::ios::binary) << content;
  Server server;
  // Filled in order: the body seen at "/first", then the length and the body seen at "/second".
  std::vector<std::string> received;
  server->Post("/first", [&](const httplib::Request& request, httplib::Response& response) {
    received.push_back(request.body);
    // A 307 keeps method and body. The first send has already read the file to its end, so the
    // client has to start again from the beginning.
    response.status = 307;
    response.set_header("Location", "/second");
  });
  server->Post("/second", [&](const httplib::Request& request, httplib::Response& response) {
    received.push_back(request.get_header_value("Content-Length"));
    received.push_back(request.body);
    response.set_content("stored", "text/plain");
  });
  // The test owns the descriptor and keeps it open until after Do, which borrows the bare number
  // through body_fd.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto response = Do(Context::Background(), {.method = "POST",
                                             .url = server.Url("/first"),
                                             .body_fd = fd.get(),
                                             .redirects = Redirects::kSameOrigin});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "stored");
  ASSERT_EQ(received.size(), 3u);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two strings of 300,000
  // bytes.
  EXPECT_TRUE(received[0] == content);
  EXPECT_EQ(received[1], "300000");
  EXPECT_TRUE(received[2] == content);
}

// The fake sees the wire exactly: empty values, duplicates, order, any reason phrase.
TEST(HttpTest, WireExactness) {
  auto started = fake::FakeOrchestrator::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  fake::FakeOrchestrator& fake = **started;
  // The path holds both an escaped slash and a ".." segment; decoding or folding either would
  // change the target that the fake records.
  fake.Route("PUT", "/a%2Fb/../c", fake::Reply::Status("299 Whatever You Like"));
  fake.Route("GET", "/drop", fake::Reply::Drop());
  Request request{.method = "PUT",
                  .url = fake.Url() + "/a%2Fb/../c",
                  .headers = {{"X-Signature", ""}, {"X-A", "1"}, {"x-a", "2"}}};
  // The same request goes out three times in a row, so the connection count below can show reuse.
  for (int i = 0; i < 3; ++i) {
    auto response = Do(Context::Background(), request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->Status(), "299 Whatever You Like");
  }
  const fake::Request seen = fake.Requests().front();
  EXPECT_EQ(seen.target, "/a%2Fb/../c");
  std::vector<fake::Header> headers;
  for (const auto& header : seen.headers) {
    // Host is left out, since its value holds the fake's address and is not one of the caller's
    // headers.
    if (header.name != "Host") headers.push_back(header);
  }
  // The comparison covers order, letter case and number of headers. The PUT has no body, so the
  // client's own "Content-Length: 0" follows the caller's three.
  EXPECT_EQ(headers,
            (std::vector<fake::Header>{
                {"X-Signature", ""}, {"X-A", "1"}, {"x-a", "2"}, {"Content-Length", "0"}}));
  EXPECT_EQ(fake.TcpConnections(), 1u) << "idle connections are reused";

  auto dropped = Do(Context::Background(), {.url = fake.Url() + "/drop"});
  EXPECT_FALSE(dropped.has_value());
}

// Transfers on several threads at once keep their connections: one ending never closes the
// connection of another (a connection cache used by several threads at once lets a transfer
// close a connection the transfer that just gave it back still writes to), and the next
// transfers at once find every one of them open again.
TEST(HttpTest, ConcurrentTransfersKeepTheirConnectionsForTheNextOnes) {
  auto started = fake::FakeOrchestrator::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  fake::FakeOrchestrator& fake = **started;
  fake.Route("GET", "/held", fake::Reply::Hang());
  constexpr size_t kTransfers = 8;
  // The number of requests waited for grows with the round, 8, 16 and then 24, as the fake counts
  // them from its start.
  for (size_t round = 1; round <= 3; ++round) {
    std::atomic<size_t> answered{0};
    std::vector<std::thread> transfers;
    for (size_t i = 0; i < kTransfers; ++i) {
      transfers.emplace_back([&] {
        // The limit is longer than the 30 seconds the test waits for arrivals, so a transfer does
        // not give up while the others are still on their way.
        auto response = Do(Context::Background(), {.url = fake.Url() + "/held", .timeout = 60s});
        if (response && response->status == 200) ++answered;
      });
    }
    // Every transfer of the round holds a connection of its own until the fake answers them.
    const bool allArrived = fake.WaitForRequests(round * kTransfers, 30s);
    // Releasing and joining come before the assertion, which returns on failure: destroying a
    // std::thread that is still joinable would end the process.
    fake.ReleaseHung();
    for (auto& transfer : transfers) transfer.join();
    ASSERT_TRUE(allArrived) << "round " << round;
    EXPECT_EQ(answered.load(), kTransfers) << "round " << round;
  }
  // 24 requests over 8 connections: rounds two and three must not have opened a new one.
  EXPECT_EQ(fake.TcpConnections(), kTransfers) << "the first round's connections are reused";
}

TEST(HttpTest, QueryEscape) {
  EXPECT_EQ(QueryEscape("a/b c&d"), "a%2Fb+c%26d");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("filter[x]"), "filter%5Bx%5D");
  // The accented letter is two UTF-8 bytes, each escaped by itself. A literal "+" becomes "%2B",
  // which keeps it distinct from an encoded blank.
  EXPECT_EQ(QueryEscape("\xc3\xa9+%"), "%C3%A9%2B%25");
  EXPECT_EQ(QueryEscape(".."), "..");
}

// Each case starts from a file with old content, so the test shows what a failed download leaves
// behind as well as what a good one stores.
TEST(DownloadFileTest, StoresOnlySuccessfulAnswers) {
  Server server;
  server->Get("/image", [](const httplib::Request&, httplib::Response& res) {
    // The length is given because the text holds a zero byte: 5 + 1 + 5 = 11. Built without it,
    // the string would stop at "image".
    res.set_content(std::string("image\0bytes", 11), "application/octet-stream");
  });
  server->Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/image");
  });
  server->Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not found page", "text/html");
  });
  server->Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  const std::string dir = ::testing::TempDir() + "/download_test";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/image.tar";
  struct Case {
    std::string path;
    std::string error;  // empty: success
    std::string content;
  } cases[] = {
      {"/image", "", std::string("image\0bytes", 11)},
      {"/moved", "", std::string("image\0bytes", 11)},
      {"/gone", "bad status: 404 Not Found", ""},
      {"/file", "redirect to unsupported protocol scheme \"file\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    { std::ofstream(path) << "old content"; }
    // The file is truncated even when the download fails: the "/gone" and "/file" cases expect it
    // empty, with neither the old content nor the 404 page in it.
    auto result = DownloadFile(server.Url(c.path), path);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().message().find(c.error), std::string::npos)
          << result.error().message();
    }
    EXPECT_EQ(ReadFile(path), c.content);
  }
  // With no parent directory the file cannot be opened, and the error names the path and the
  // system's reason instead of the URL.
  auto result = DownloadFile(server.Url("/image"), dir + "/no/such/dir/file");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "open " + dir + "/no/such/dir/file: no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestovan::http
