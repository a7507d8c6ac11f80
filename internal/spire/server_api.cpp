/*
 * Turns each API method into one unary gRPC call: the request is encoded to bytes, sent under the
 * shared time limit and the answer decoded. The methods all go through one template, so transport
 * and decoding errors have the same form everywhere. Listing alone makes several calls, following
 * page tokens until an empty one arrives.
 */
#include "internal/spire/server_api.hpp"

#include <set>

#include "internal/base/text.hpp"

namespace kestovan::spire {
namespace {

// The method name is appended directly, so the slash at the end is needed.
constexpr char kEntryService[] = "/spire.api.server.entry.v1.Entry/";
constexpr char kBundleService[] = "/spire.api.server.bundle.v1.Bundle/";

}  // namespace

Result<std::unique_ptr<ServerApi>> ServerApi::Create(const std::string& target,
                                                     std::chrono::milliseconds call_timeout) {
  auto channel = grpcclient::Channel::Parse(target);
  if (!channel) return Fail(Wrap(fmt::format("no channel for {}", target), channel.error()));
  return std::unique_ptr<ServerApi>(new ServerApi(std::move(*channel), call_timeout));
}

template <class T>
Result<T> ServerApi::Call(std::string_view method, const std::string& request,
                          Result<T> (*decode)(std::string_view)) const {
  auto answer = channel_.UnaryCall(method, request, call_timeout_);
  // Passed on as it is, so callers can put their own context in front.
  if (!answer) return Fail(answer.error());
  auto decoded = decode(*answer);
  if (!decoded) {
    return Failf(
        "rpc error: code = Internal desc = grpc: failed to unmarshal the received "
        "message: {}",
        decoded.error());
  }
  return decoded;
}

Result<std::vector<Entry>> ServerApi::ListEntries(
    const std::optional<SpiffeId>& by_spiffe_id) const {
  const std::string method = std::string(kEntryService) + "ListEntries";
  std::vector<Entry> entries;
  std::set<std::string> seen_tokens;
  std::string page_token;
  do {
    auto page = Call(method, EncodeListEntriesRequest(by_spiffe_id, page_token),
                     &DecodeListEntriesResponse);
    // The pages read so far are dropped: callers get the whole list or an error, never a part.
    if (!page) return Fail(page.error());
    for (auto& entry : page->entries) entries.push_back(std::move(entry));
    page_token = std::move(page->next_page_token);
    // A server that names a page again would be read for ever.
    if (!page_token.empty() && !seen_tokens.insert(page_token).second) {
      return Failf("the server named the page token {} a second time", text::Quote(page_token));
    }
  } while (!page_token.empty());
  return entries;
}

Result<std::vector<CreatedEntry>> ServerApi::CreateEntry(const Entry& entry) const {
  // A batch of one, so at most one result is expected.
  return Call(std::string(kEntryService) + "BatchCreateEntry",
              EncodeBatchCreateEntryRequest({entry}), &DecodeBatchCreateEntryResponse);
}

Result<std::vector<DeletedEntry>> ServerApi::DeleteEntries(
    const std::vector<std::string>& ids) const {
  return Call(std::string(kEntryService) + "BatchDeleteEntry", EncodeBatchDeleteEntryRequest(ids),
              &DecodeBatchDeleteEntryResponse);
}

Result<Bundle> ServerApi::GetBundle() const {
  // The request has no fields set, which protobuf encodes as zero bytes.
  return Call(std::string(kBundleService) + "GetBundle", std::string(), &DecodeBundle);
}

}  // namespace kestovan::spire
