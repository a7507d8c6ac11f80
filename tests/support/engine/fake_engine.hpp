// tests/support/engine/fake_engine.hpp
//
// A fake container engine on 127.0.0.1 for what the real one cannot show: an engine of
// another API version, answers the daemon never gives, requests a test must read byte by byte.
// It answers /_ping with the given Api-Version (none when empty); a test adds its own routes
// through server() before the first request, and reads `requests()` ("METHOD path?query",
// body) afterwards. Point an EngineClient at it with DOCKER_HOST=Host().
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestovan::harness {

class FakeEngine {
 public:
  struct Recorded {
    std::string line;  // "GET /v1.41/networks?filters=..."
    std::string body;
  };

  explicit FakeEngine(std::string version = "1.41");
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  httplib::Server& server() { return server_; }
  std::string Host() const;  // "tcp://127.0.0.1:<port>"
  // Every request but the pings, in arrival order.
  std::vector<Recorded> requests() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;  // guarded by mu_
};

// One frame of the engine's multiplexed output (logs, exec output): an 8-byte header of the
// stream kind (1 standard output, 2 standard error), three zero bytes and the big-endian
// length, then `payload`.
std::string MultiplexedFrame(uint8_t kind, std::string_view payload);

}  // namespace kestovan::harness
