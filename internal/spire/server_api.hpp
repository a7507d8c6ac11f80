// internal/spire/server_api.hpp
//
// The SPIRE server API calls the module makes, as unary gRPC calls on one target: each call
// carries the time limit given at construction, and a list is read page by page until the
// server gives no next-page token; a token it gave before fails the list. A failed call comes
// back as "rpc error: code = <Code> desc = <message>". A "unix:" target (a local socket) is
// spoken to in clear text; any other target over TLS with the system's roots. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/spire/server_messages.hpp"
#include "internal/utils/grpcclient/unary_call.hpp"

namespace kestovan::spire {

class ServerApi {
 public:
  // Does not contact the server.
  static Result<std::unique_ptr<ServerApi>> Create(const std::string& target,
                                                   std::chrono::milliseconds call_timeout);

  // Every entry, or those of one SPIFFE id, across all pages; fails on a page token named twice.
  Result<std::vector<Entry>> ListEntries(const std::optional<SpiffeId>& by_spiffe_id) const;
  Result<std::vector<CreatedEntry>> CreateEntry(const Entry& entry) const;
  Result<std::vector<DeletedEntry>> DeleteEntries(const std::vector<std::string>& ids) const;
  Result<Bundle> GetBundle() const;

 private:
  ServerApi(grpcclient::Channel channel, std::chrono::milliseconds call_timeout)
      : channel_(std::move(channel)), call_timeout_(call_timeout) {}
  // One call of `method`, its answer decoded by `decode`.
  template <class T>
  Result<T> Call(std::string_view method, const std::string& request,
                 Result<T> (*decode)(std::string_view)) const;

  grpcclient::Channel channel_;
  std::chrono::milliseconds call_timeout_;
};

}  // namespace kestovan::spire
