// tests/support/fake_spire/fake_spire_server.hpp
//
// Tests only: a SPIRE server API of our own (the entry and bundle services of
// internal/spire/proto) on a unix socket, keeping entries in memory. It pages every list as
// the real server may, even when the request names no page size, can page in a loop (every
// list answer the first page, whatever token the request names), and can hang: every call
// then waits until its caller's deadline passes. Thread-safe; stopped when the object goes.
// The program fake-spire-server (main.cpp) runs it on its own.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/spire/proto/bundle.grpc.pb.h"
#include "internal/spire/proto/entry.grpc.pb.h"

namespace kestovan::fake_spire {

namespace types = ::spire::api::types;

class FakeSpireServer {
 public:
  // Listens on `socket_path`; `page_size` entries per list page unless the request asks less.
  FakeSpireServer(const std::string& socket_path, int page_size);
  ~FakeSpireServer();
  FakeSpireServer(const FakeSpireServer&) = delete;
  FakeSpireServer& operator=(const FakeSpireServer&) = delete;

  // "unix://<socket path>", the client's SpireServerAddress.
  const std::string& target() const { return target_; }

  // Stores `entry` under a new id ("entry-N"), which is returned.
  std::string AddEntry(types::Entry entry);
  std::vector<types::Entry> Entries() const;
  // Creations of an entry with this SPIFFE path fail with status code 6 and `message`.
  void RefuseCreation(const std::string& spiffe_path, const std::string& message);
  // The certificates (DER) the bundle service returns.
  void SetBundle(const std::vector<std::string>& certificates_der);
  void SetHang(bool hang);
  void SetPageInALoop(bool loop);

  int list_calls() const;
  int create_calls() const;
  int delete_calls() const;

 private:
  struct State;
  class EntryService;
  class BundleService;

  std::string target_;
  std::shared_ptr<State> state_;
  std::unique_ptr<EntryService> entry_service_;
  std::unique_ptr<BundleService> bundle_service_;
  std::unique_ptr<grpc::Server> server_;
};

// The entries on `server` in short, one per entry: "<SPIFFE path> <parent host> <service uuid>"
// (the parent's last path segment, the value of its "io.kestovan.service-uuid" label selector).
std::vector<std::string> EntryLines(const FakeSpireServer& server);

}  // namespace kestovan::fake_spire
