/*
 * Serves canned HTTP answers over a unix socket from one background thread. The constructor queues
 * the first accept before that thread starts, because the event loop returns at once when it has
 * no work. Each accepted connection is read, answered and shut down before the next accept is
 * queued, so connections are handled one at a time. Route and the answering thread share the route
 * map under one mutex.
 */
#include "tests/support/unix_http/unix_http_server.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kestovan::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Protocol = asio::local::stream_protocol;

struct UnixHttpServer::Impl {
  explicit Impl(const std::string& socketPath) : acceptor(io, Protocol::endpoint(socketPath)) {}

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code error, Protocol::socket socket) {
      if (error) return;
      Answer(socket);
      Accept();
    });
  }

  // One request and its answer; the client sends the request at once, so reading it here on
  // the server's thread holds nothing up.
  void Answer(Protocol::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    http::response<http::string_body> response;
    response.version(11);
    response.result(http::status::not_found);
    {
      // The status and body are copied out under the lock and written after its release, so a slow
      // client does not hold up Route.
      std::lock_guard lock(mu);
      if (auto route = routes.find(std::string(request.target())); route != routes.end()) {
        response.result(static_cast<unsigned>(route->second.first));
        response.body() = route->second.second;
      }
    }
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    response.prepare_payload();
    http::write(socket, response, error);
    socket.shutdown(Protocol::socket::shutdown_both, error);
  }

  asio::io_context io;
  Protocol::acceptor acceptor;
  std::thread thread;
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> routes;  // guarded by mu
};

UnixHttpServer::UnixHttpServer(std::string socketPath)
    : socketPath_(std::move(socketPath)), impl_(std::make_unique<Impl>(socketPath_)) {
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

UnixHttpServer::~UnixHttpServer() {
  impl_->io.stop();
  // The thread works through a raw pointer to Impl, so it must end before impl_ is freed.
  impl_->thread.join();
  ::unlink(socketPath_.c_str());
}

void UnixHttpServer::Route(const std::string& target, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[target] = {status, std::move(body)};
}

}  // namespace kestovan::test_support
