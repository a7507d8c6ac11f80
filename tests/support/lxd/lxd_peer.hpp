// tests/support/lxd/lxd_peer.hpp
//
// Tests only: the LXD daemon that scripts/start-test-services runs in its own directory, which
// speaks the Incus REST API the micro virtual machine manager uses. LxdMissing gives the reason
// it cannot be used (the test then skips, or fails under CI, through KESTOVAN_REQUIRE_PEER).
// The harness drives the daemon through the Debian `lxc` client, never through the code under
// test, so a broken client cannot hide its own leftovers.
//
// ServedImage builds a unified image tarball of a busybox-static system container
// (make-busybox-image beside this file: an /sbin/init that asks for an address with udhcpc and
// runs until stopped) and serves it, with any other file a test adds, over HTTP on a free port
// of 127.0.0.1. Each image gets a fingerprint of its own; the destructor stops the server and
// deletes the image from the daemon. LxdInstances names the instances of one test and deletes
// them (forced) at its end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::lxd_peer {

// The daemon's unix socket (KESTOVAN_TEST_LXD_SOCKET, environment or services file).
std::string SocketPath();

// The reason the daemon cannot be used, or nothing when it answers.
std::optional<std::string> LxdMissing();

// Runs `lxc` with the daemon's directory.
harness::ProgramResult Lxc(const std::vector<std::string>& args);

class ServedImage {
 public:
  static Result<std::unique_ptr<ServedImage>> Make();
  ~ServedImage();
  ServedImage(const ServedImage&) = delete;
  ServedImage& operator=(const ServedImage&) = delete;

  // "http://127.0.0.1:<port>/<file>" of the image tarball.
  std::string Url() const;
  // The daemon's fingerprint of the image (the tarball's SHA-256).
  const std::string& Fingerprint() const { return fingerprint_; }
  // Serves `content` under "/<name>" too, and gives its URL.
  std::string Serve(const std::string& name, const std::string& content);

 private:
  struct Server;
  ServedImage() = default;
  std::string dir_;
  std::string fingerprint_;
  std::unique_ptr<Server> server_;
};

class LxdInstances {
 public:
  LxdInstances();
  ~LxdInstances();
  LxdInstances(const LxdInstances&) = delete;
  LxdInstances& operator=(const LxdInstances&) = delete;
  // A new instance name of this test, "kt-<run token>-<label>".
  std::string Name(const std::string& label);
  // Deletes the instance `name` (made by the code under test) at the end too.
  void Add(const std::string& name) { names_.push_back(name); }

 private:
  std::string token_;
  std::vector<std::string> names_;
};

}  // namespace kestovan::lxd_peer
