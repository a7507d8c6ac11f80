#include "internal/certbot/http01_solver.hpp"

#include <httplib.h>

#include <cerrno>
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
  std::mutex mu;
  std::string token;    // guarded by mu
  std::string keyAuth;  // guarded by mu

  void Stop() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

Http01Solver::Http01Solver() = default;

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
  if (!listener->server.bind_to_port("0.0.0.0", kHttp01Port)) {
    return Failf("listen tcp :{}: {}", kHttp01Port, std::strerror(errno));
  }
  listener->thread = std::thread([self] { self->server.listen_after_bind(); });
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
