/*
 * Serves a loopback HTTP endpoint that answers pings and records other requests, so a test can see
 * what a client sent. The server runs on its own thread, and a mutex guards the list shared with
 * the test.
 */
#include "tests/support/engine/fake_engine.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kestovan::harness {

// The header is the kind, three zero bytes and the payload size in big-endian order: 258 bytes
// give 0, 0, 1, 2.
std::string MultiplexedFrame(uint8_t kind, std::string_view payload) {
  std::string frame{static_cast<char>(kind), 0, 0, 0};
  const auto size = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  frame.append(payload);
  return frame;
}

FakeEngine::FakeEngine(std::string version) {
  server_.Get("/_ping", [version](const httplib::Request&, httplib::Response& res) {
    if (!version.empty()) res.set_header("Api-Version", version);
    res.set_content("OK", "text/plain");
  });
  // Runs before the answer is written, so a request is recorded before its caller returns.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.path == "/_ping") return;
    std::string line = fmt::format("{} {}", req.method, req.path);
    char separator = '?';
    // Rebuilds the query from the parsed parameters, as in "GET /x?a=1&b=2", so values appear
    // decoded.
    for (const auto& [name, value] : req.params) {
      line += fmt::format("{}{}={}", separator, name, value);
      separator = '&';
    }
    std::lock_guard lock(mu_);
    requests_.push_back({line, req.body});
  });
  server_.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
  // Binding before the thread starts makes the port known to Host().
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeEngine::~FakeEngine() {
  // Makes the listening call return; without it the join would wait forever.
  server_.stop();
  thread_.join();
}

std::string FakeEngine::Host() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

std::vector<FakeEngine::Recorded> FakeEngine::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace kestovan::harness
