// internal/utils/httpserver/server.hpp
//
// The worker's own small HTTP/1.1 server, for its two endpoints (the statistics exporter and
// the ACME HTTP-01 answer), each a request every few seconds at most: it listens on one
// address and port and serves one connection at a time on one thread, one request per
// connection (every answer says "Connection: close"). The handler gets the method, the path
// and the header fields; a request body (Content-Length only, at most 1 MiB) is read and
// dropped. A request head is bounded at 64 KiB (431), a longer body gets 413, a malformed
// request 400; a client that has not sent its whole request within the I/O time limit is
// dropped without an answer, so none can hold the server.
//
// The serving thread sleeps in poll() and every one of its waits (for a connection, for a
// client slow to send or to take its answer) wakes at once on Stop; only a handler already
// running is waited for. Thread-safe: Stop and Shutdown may come from any thread but the
// handler's, and again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/error.hpp"
#include "internal/utils/httpserver/message.hpp"

namespace kestovan::httpserver {

// Runs on the serving thread, one request at a time; a handler that throws answers 500.
using Handler = std::function<Response(const Request&)>;

struct Options {
  std::string host{};  // an IPv4 address; empty: every interface
  int port = 0;        // 0: a free port, see port()
  // For a client to send its whole request, and again to take its answer.
  std::chrono::milliseconds ioTimeLimit = std::chrono::seconds(5);
};

class Server {
 public:
  // Listens (SO_REUSEADDR only, so a port taken by another listener fails) and starts
  // serving; on return, connections are accepted. A failure is "listen tcp <host>:<port>:
  // <reason>", classified with its errno.
  static Result<std::unique_ptr<Server>> Listen(Options options, Handler handler);
  // Stops.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  int port() const { return port_; }
  // Ends serving and waits for the serving thread.
  void Stop();
  // Stop, but waiting at most `limit` for a handler still running: then fails with "context
  // deadline exceeded" (the destructor waits for the rest).
  Result<> Shutdown(std::chrono::nanoseconds limit);

 private:
  Server(Options options, Handler handler);
  Result<> Open();
  void Serve();
  void ServeConnection(int connection);
  Response Answer(const Request& request);
  void RequestStop();

  const Options options_;
  const Handler handler_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd, readable once Stop was asked for
  int port_ = 0;
  std::thread thread_;
  std::mutex joinMutex_;  // one joiner of thread_ at a time

  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ended_ = false;  // the serving thread has returned; guarded by endMutex_
};

}  // namespace kestovan::httpserver
