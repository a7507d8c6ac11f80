// internal/utils/httpserver/server.hpp
//
// The worker's own small HTTP/1.1 server, for its two endpoints (the statistics exporter and
// the ACME HTTP-01 answer): it listens on one address and port and serves up to
// kMaxConnections connections at once, each on a thread of its own, one request per
// connection (every answer says "Connection: close"). The handler gets the method, the path
// and the header fields; a request body (Content-Length only, at most 1 MiB) is read and
// dropped. A request head is bounded at 64 KiB (431), a longer body gets 413, a malformed
// request 400; a client that has not sent its whole request within the I/O time limit is
// dropped without an answer. A silent or slow client holds only its own connection: when every
// connection is taken and another one comes, the one that has waited longest for its request
// head is closed to make room; a connection whose head has come is never closed so.
//
// The serving threads sleep in poll() or on a condition, and every one of their waits (for a
// connection, for room, for a client slow to send or to take its answer) wakes at once on
// Stop; only handlers already running are waited for. Thread-safe: Stop and Shutdown may come
// from any thread but a handler's, and again.
#pragma once

#include <array>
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

// Runs on the connection's thread, possibly for several requests at once; a handler that throws
// answers 500.
using Handler = std::function<Response(const Request&)>;

// The connections served at once.
inline constexpr size_t kMaxConnections = 16;

struct Options {
  std::string host{};  // an IPv4 address; empty: every interface
  int port = 0;        // 0: a free port, see port()
  // For a client to send its whole request, and again to take its answer; each connection its
  // own.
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
  // Ends serving and waits for the serving thread and the connections' threads.
  void Stop();
  // Stop, but waiting at most `limit` for the handlers still running: then fails with "context
  // deadline exceeded" (the destructor waits for the rest).
  Result<> Shutdown(std::chrono::nanoseconds limit);

 private:
  enum class Phase {
    kFree,
    kAwaitingHead,  // the client has not sent its whole request head yet
    kAnswering,     // its head has come: read on, answered and ended, never evicted
    kEvicted,       // closed to make room; its thread is ending
  };
  // One connection being served, on a thread of its own.
  struct Slot {
    std::thread thread;  // started and joined by the serving thread only
    // The rest guarded by slotsMutex_.
    Phase phase = Phase::kFree;
    int connection = -1;
    std::chrono::steady_clock::time_point accepted{};
  };

  Server(Options options, Handler handler);
  Result<> Open();
  void Serve();
  Slot* WaitForRoom();
  void StartConnection(Slot& slot, int connection);
  void ServeConnection(Slot& slot, int connection);
  bool BeginAnswer(Slot& slot);
  void ReleaseSlot(Slot& slot);
  Response Answer(const Request& request);
  void RequestStop();

  const Options options_;
  const Handler handler_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd, readable once Stop was asked for
  int port_ = 0;
  std::thread thread_;
  std::mutex joinMutex_;  // one joiner of thread_ at a time

  std::mutex slotsMutex_;
  std::condition_variable slotsChanged_;  // a slot was freed, or Stop asked for
  std::array<Slot, kMaxConnections> slots_;
  bool stopping_ = false;  // guarded by slotsMutex_

  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ended_ = false;  // every serving thread has returned; guarded by endMutex_
};

}  // namespace kestovan::httpserver
