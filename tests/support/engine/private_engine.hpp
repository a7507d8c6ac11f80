// tests/support/engine/private_engine.hpp
//
// Tests and benchmarks only: a container engine of the caller's own, for what must not happen
// on the engine other tests share: restarting it, or making more networks than its address
// pools hold. It is a second dockerd with its own data root, exec root, pid file and unix
// socket under the given directory, a default bridge of its own (a /24 in 10.212.0.0/16 on an
// interface named "kvpe-<hex>"; an engine started without a bridge would delete the host's
// docker0, which the shared engine's containers need), no iptables rules (so it leaves the
// host's firewall and the shared engine alone), and user networks taken from an address pool
// of its own (256 networks of /24 in 10.213.0.0/16). It pulls from the same test registries.
//
// Start() waits until the engine answers; Restart() stops it (its containers are stopped with
// it, as on a host whose engine restarts) and starts it again on the same directories, without
// the address pool this time: an engine that finds its old default network at start and has
// pools configured deletes the host's docker0 (the networks made before keep their subnets;
// one made after a restart takes the engine's built-in pools); Stop()
// (also run by the destructor) removes every container and network it holds, ends it and
// deletes its bridge, so that no bridge outlives it on the host. Not thread-safe: one owner drives
// it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace kestovan::harness {

class PrivateEngine {
 public:
  // Starts dockerd under `dir` (created when missing), or says why it could not.
  static Result<std::unique_ptr<PrivateEngine>> Start(std::string dir);
  ~PrivateEngine();
  PrivateEngine(const PrivateEngine&) = delete;
  PrivateEngine& operator=(const PrivateEngine&) = delete;

  // "unix://<socket>", for DOCKER_HOST.
  std::string Host() const { return "unix://" + socket_; }
  const std::string& socket() const { return socket_; }
  Result<> Restart();
  void Stop();

 private:
  explicit PrivateEngine(std::string dir);
  // Makes the engine's default bridge on a free /24 of 10.212.0.0/16.
  Result<> AddBridge();
  // Starts dockerd, with the address pool of user networks when `withAddressPool`.
  Result<> Launch(bool withAddressPool);
  // Ends the engine process, leaving what it holds in place.
  void Terminate();

  std::string dir_;
  std::string socket_;
  std::string bridge_;
  pid_t pid_ = -1;
};

}  // namespace kestovan::harness
