// internal/utils/http/connection_pool.hpp
//
// Connections kept open between requests, so that a peer called again (the engine on every
// services message, the orchestrator) is not dialed again. Each connection serves one transfer
// at a time: a transfer takes one kept for its peer, or dials, and gives it back only when its
// answer was read completely on a connection both sides keep open. A peer is named by a key
// (its socket or scheme, host and port, and the TLS files). At most `capacity` connections are
// kept in all, the oldest dropped first beyond that, and none is handed out after `max_idle`
// unused; such connections are closed as transfers pass by, with no timer of their own. One the
// server has closed, or sent something unasked on, is dropped when taken. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/utils/netconn/connection.hpp"

namespace kestovan::http {

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionPool(size_t capacity, Clock::duration max_idle)
      : capacity_(capacity), max_idle_(max_idle) {}

  // The process's pool: 128 connections, 2 minutes unused at most. Never destroyed.
  static ConnectionPool& Default();

  // The connection to `key` given back last that still looks open, or nullptr.
  std::unique_ptr<netconn::Connection> Take(std::string_view key);
  // Keeps `connection`, on which an answer was just read completely, for the next transfer.
  void Put(std::string key, std::unique_ptr<netconn::Connection> connection);

 private:
  struct Kept {
    std::string key;
    std::unique_ptr<netconn::Connection> connection;
    Clock::time_point since;
  };
  // Moves the connections kept too long out of `kept_` into `dropped`.
  void DropExpired(std::deque<Kept>& dropped);

  const size_t capacity_;
  const Clock::duration max_idle_;
  std::mutex mu_;
  std::deque<Kept> kept_;  // guarded by mu_; the oldest first
};

}  // namespace kestovan::http
