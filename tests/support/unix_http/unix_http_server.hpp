// tests/support/unix_http/unix_http_server.hpp
//
// Tests only: an HTTP/1.1 server on a unix socket that answers each request from the route of
// its target (path and query, as the client sent it), with 404 and an empty body where no
// route is set, and closes the connection after each answer. It serves the answers a real
// daemon behind a unix socket never gives (bodies of the wrong shape). Routes may be changed
// while it runs. Thread-safe; the destructor stops it and removes the socket.
#pragma once

#include <memory>
#include <string>

namespace kestovan::test_support {

class UnixHttpServer {
 public:
  // Listens on `socketPath` (its directory must exist).
  explicit UnixHttpServer(std::string socketPath);
  ~UnixHttpServer();
  UnixHttpServer(const UnixHttpServer&) = delete;
  UnixHttpServer& operator=(const UnixHttpServer&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  // Answers requests for `target` with `status` and the JSON text `body`.
  void Route(const std::string& target, int status, std::string body);

 private:
  struct Impl;
  std::string socketPath_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestovan::test_support
