#include "internal/certbot/http01_solver.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace kestovan::certbot {

namespace {
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";
}  // namespace

struct Http01Solver::Listener {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> ended = false;  // listen_after_bind returned
  std::mutex mu;
  std::string token;    // guarded by mu
  std::string keyAuth;  // guarded by mu

  void Stop() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

Http01Solver::Http01Solver(int port) : port_(port) {}

Http01Solver::~Http01Solver() {
  if (listener_) listener_->Stop();
}

Result<> Http01Solver::Present(const std::string&, const std::string& token,
                               const std::string& keyAuth) {
  if (listener_) {
    std::lock_guard lock(listener_->mu);
    listener_->token = token;
    listener_->keyAuth = keyAuth;
    return {};
  }
  auto listener = std::make_unique<Listener>();
  listener->token = token;
  listener->keyAuth = keyAuth;
  Listener* self = listener.get();
  listener->server.Get(".*", [self](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(self->mu);
    if (request.path == std::string(kChallengePath) + self->token) {
      response.set_content(self->keyAuth, "text/plain");
    } else {
      response.status = 404;
    }
  });
  // The library's default also sets SO_REUSEPORT, with which a second listener on the port
  // would take part of the authority's requests: only SO_REUSEADDR here, so a taken port fails.
  listener->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // One answer per connection: a kept-alive one would hold CleanUp for the keep-alive time.
  listener->server.set_keep_alive_max_count(1);
  if (!listener->server.bind_to_port("0.0.0.0", port_)) {
    const int error = errno;
    return Fail(Error(fmt::format("listen tcp :{}: {}", port_, std::strerror(error)),
                      ErrorKind::kErrno, error));
  }
  listener->thread = std::thread([self] {
    self->server.listen_after_bind();
    self->ended = true;
  });
  // stop() does nothing to a server that has not begun listening, so CleanUp could wait for
  // ever on one stopped too early: Present returns once it listens (a matter of microseconds).
  while (!listener->server.is_running() && !listener->ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  listener_ = std::move(listener);
  return {};
}

Result<> Http01Solver::CleanUp(const std::string&, const std::string&, const std::string&) {
  if (listener_) {
    listener_->Stop();
    listener_.reset();
  }
  return {};
}

}  // namespace kestovan::certbot
