// internal/spire/server_api.hpp
//
// The SPIRE server API calls the module makes, over one gRPC channel: each call carries the
// deadline given at construction, and a list is read page by page until the server gives no
// next-page token. A failed call comes back as "rpc error: code = <Code> desc = <message>".
// The channel is insecure only for a "unix:" target (a local socket); any other target gets
// TLS with the system's roots. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/spire/proto/bundle.grpc.pb.h"
#include "internal/spire/proto/entry.grpc.pb.h"

namespace kestovan::spire {

namespace types = ::spire::api::types;
namespace entryv1 = ::spire::api::server::entry::v1;
namespace bundlev1 = ::spire::api::server::bundle::v1;

class ServerApi {
 public:
  // Does not contact the server.
  static Result<std::unique_ptr<ServerApi>> Create(const std::string& target,
                                                   std::chrono::milliseconds call_timeout);

  // Every entry, or those of one SPIFFE id, across all pages.
  Result<std::vector<types::Entry>> ListEntries(
      const std::optional<types::SPIFFEID>& by_spiffe_id) const;
  Result<entryv1::BatchCreateEntryResponse> CreateEntry(const types::Entry& entry) const;
  Result<entryv1::BatchDeleteEntryResponse> DeleteEntries(
      const std::vector<std::string>& ids) const;
  Result<types::Bundle> GetBundle() const;

 private:
  ServerApi() = default;
  std::chrono::milliseconds call_timeout_{};
  std::unique_ptr<entryv1::Entry::Stub> entries_;
  std::unique_ptr<bundlev1::Bundle::Stub> bundles_;
};

}  // namespace kestovan::spire
