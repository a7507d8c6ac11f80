#include "internal/certbot/http01_solver.hpp"

#include <mutex>

#include "internal/utils/httpserver/server.hpp"

namespace kestovan::certbot {

namespace {
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";
}  // namespace

struct Http01Solver::Listener {
  std::mutex mu;
  std::string token;    // guarded by mu
  std::string keyAuth;  // guarded by mu
  // Last, so that it stops before what its handler reads goes.
  std::unique_ptr<httpserver::Server> server;

  httpserver::Response Answer(const httpserver::Request& request) {
    std::lock_guard lock(mu);
    if ((request.method == "GET" || request.method == "HEAD") &&
        request.path == std::string(kChallengePath) + token) {
      return httpserver::Response{.status = 200, .contentType = "text/plain", .body = keyAuth};
    }
    return httpserver::StatusResponse(404);
  }
};

Http01Solver::Http01Solver(int port) : port_(port) {}

Http01Solver::~Http01Solver() = default;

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
  auto server =
      httpserver::Server::Listen(httpserver::Options{.port = port_},
                                 [self = listener.get()](const httpserver::Request& request) {
                                   return self->Answer(request);
                                 });
  if (!server) return Fail(server.error());
  listener->server = std::move(*server);
  listener_ = std::move(listener);
  return {};
}

Result<> Http01Solver::CleanUp(const std::string&, const std::string&, const std::string&) {
  listener_.reset();
  return {};
}

}  // namespace kestovan::certbot
