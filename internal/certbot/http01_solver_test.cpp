#include "internal/certbot/http01_solver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/utils/http/http.hpp"

namespace kestovan::certbot {
namespace {

// A port that was free a moment ago (port 8888 belongs to the tests against the authority).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

Result<http::Response> Get(int port, const std::string& path) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = std::chrono::seconds(10);
  return http::Do(Context::Background(), request);
}

TEST(Http01SolverTest, ServesTheKeyAuthorizationOnlyWhilePresented) {
  const int port = FreePort();
  Http01Solver solver(port);
  ASSERT_TRUE(solver.Present("a.test", "tok", "tok.thumb"));
  auto answer = Get(port, "/.well-known/acme-challenge/tok");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "tok.thumb");
  EXPECT_EQ(answer->Header("Content-Type"), "text/plain");
  for (const std::string other : {"/.well-known/acme-challenge/other", "/", "/tok"}) {
    auto refused = Get(port, other);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 404) << other;
  }
  ASSERT_TRUE(solver.CleanUp("a.test", "tok", "tok.thumb"));
  EXPECT_FALSE(Get(port, "/.well-known/acme-challenge/tok"));
}

TEST(Http01SolverTest, ACleanUpRightAfterPresentEndsTheListener) {
  const int port = FreePort();
  Http01Solver solver(port);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(solver.Present("a.test", "tok", "tok.thumb"));
    ASSERT_TRUE(solver.CleanUp("a.test", "tok", "tok.thumb"));
  }
}

TEST(Http01SolverTest, ATakenPortFailsPresent) {
  const int port = FreePort();
  Http01Solver first(port);
  ASSERT_TRUE(first.Present("a.test", "tok", "k"));
  Http01Solver second(port);
  auto taken = second.Present("a.test", "tok", "k");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message().rfind("listen tcp :" + std::to_string(port) + ": ", 0), 0u)
      << taken.error().message();
}

}  // namespace
}  // namespace kestovan::certbot
