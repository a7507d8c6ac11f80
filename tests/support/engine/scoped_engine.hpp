// tests/support/engine/scoped_engine.hpp
//
// Tests only: the real container engine as one test run sees it. A unix socket of the test's
// own passes every request to the engine and every answer back unchanged, except that a
// container list asked without a name filter gets one: only containers whose name holds the
// run's token are listed. A worker pointed at it (DOCKER_HOST=Host()) can then sweep "every
// platform container it does not expect" without touching the containers of tests running
// beside it on the same engine; everything else (inspect, create, start, exec, events, pulls)
// is the engine's own.
//
// The engine is the one of DOCKER_HOST when that names a unix socket, else
// /var/run/docker.sock. Requests are read as HTTP/1.1 with a Content-Length body (what the
// worker's client sends); answers are copied byte for byte, so streams such as the engine's
// events pass as they come. Every request passed on is also recorded (method, target as the
// client sent it, body, time of arrival), so that a test or benchmark can count what its
// worker asked of the engine. Stop() (also run by the destructor) closes every connection and
// joins every thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::harness {

// The request target with the name filter added to a container list, or unchanged.
std::string ScopeContainerList(const std::string& target, const std::string& token);

// One request as the client sent it.
struct EngineRequest {
  std::string method;
  std::string target;  // before scoping
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class ScopedEngine {
 public:
  // Listens on `socketPath` (created here; its directory must exist).
  static Result<std::unique_ptr<ScopedEngine>> Start(std::string socketPath, std::string token);
  ~ScopedEngine();
  ScopedEngine(const ScopedEngine&) = delete;
  ScopedEngine& operator=(const ScopedEngine&) = delete;

  // "unix://<socket path>", for DOCKER_HOST.
  std::string Host() const { return "unix://" + socketPath_; }
  // Every request passed on so far, in arrival order; RequestCount() is its size.
  std::vector<EngineRequest> Requests() const;
  size_t RequestCount() const;
  // Client connections accepted so far.
  size_t ConnectionCount() const;
  void Stop();

 private:
  ScopedEngine(std::string socketPath, std::string token, std::string upstream, int listenFd);
  void AcceptLoop();
  void Serve(int client);
  void Track(int fd);
  void Untrack(int fd);
  // Joins the connections that have ended; mu_ held.
  void JoinFinished();

  struct Connection {
    std::thread thread;
    bool done = false;  // Serve returned; guarded by mu_
  };

  const std::string socketPath_;
  const std::string token_;
  const std::string upstream_;
  int listenFd_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::set<int> open_;  // every connection's descriptors; guarded by mu_
  // Guarded by mu_; an ended one is joined when the next is accepted, so that a client opening a
  // connection per request does not pile up finished threads.
  std::list<Connection> connections_;
  std::vector<EngineRequest> requests_;  // guarded by mu_
  size_t accepted_ = 0;                  // guarded by mu_
};

}  // namespace kestovan::harness
