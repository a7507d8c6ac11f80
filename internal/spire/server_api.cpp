#include "internal/spire/server_api.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

namespace kestovan::spire {
namespace {

// The code names as the API's own error texts spell them.
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

Error RpcError(const grpc::Status& status) {
  return Errorf("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                status.error_message());
}

// One call of `stub_method` with the deadline.
template <class Stub, class Request, class Response>
Result<Response> Call(Stub* stub,
                      grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                      const Request& request, std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  Response response;
  const grpc::Status status = (stub->*method)(&context, request, &response);
  if (!status.ok()) return Fail(RpcError(status));
  return response;
}

}  // namespace

Result<std::unique_ptr<ServerApi>> ServerApi::Create(const std::string& target,
                                                     std::chrono::milliseconds call_timeout) {
  const bool local_socket = target.starts_with("unix:");
  auto credentials = local_socket ? grpc::InsecureChannelCredentials()
                                  : grpc::SslCredentials(grpc::SslCredentialsOptions());
  auto channel = grpc::CreateChannel(target, credentials);
  if (channel == nullptr) return Failf("no channel for {}", target);
  std::unique_ptr<ServerApi> api(new ServerApi());
  api->call_timeout_ = call_timeout;
  api->entries_ = entryv1::Entry::NewStub(channel);
  api->bundles_ = bundlev1::Bundle::NewStub(channel);
  return api;
}

Result<std::vector<types::Entry>> ServerApi::ListEntries(
    const std::optional<types::SPIFFEID>& by_spiffe_id) const {
  entryv1::ListEntriesRequest request;
  if (by_spiffe_id) *request.mutable_filter()->mutable_by_spiffe_id() = *by_spiffe_id;
  std::vector<types::Entry> entries;
  do {
    auto page = Call(entries_.get(), &entryv1::Entry::Stub::ListEntries, request, call_timeout_);
    if (!page) return Fail(page.error());
    for (auto& entry : *page->mutable_entries()) entries.push_back(std::move(entry));
    request.set_page_token(page->next_page_token());
  } while (!request.page_token().empty());
  return entries;
}

Result<entryv1::BatchCreateEntryResponse> ServerApi::CreateEntry(const types::Entry& entry) const {
  entryv1::BatchCreateEntryRequest request;
  *request.add_entries() = entry;
  return Call(entries_.get(), &entryv1::Entry::Stub::BatchCreateEntry, request, call_timeout_);
}

Result<entryv1::BatchDeleteEntryResponse> ServerApi::DeleteEntries(
    const std::vector<std::string>& ids) const {
  entryv1::BatchDeleteEntryRequest request;
  for (const auto& id : ids) request.add_ids(id);
  return Call(entries_.get(), &entryv1::Entry::Stub::BatchDeleteEntry, request, call_timeout_);
}

Result<types::Bundle> ServerApi::GetBundle() const {
  return Call(bundles_.get(), &bundlev1::Bundle::Stub::GetBundle, bundlev1::GetBundleRequest(),
              call_timeout_);
}

}  // namespace kestovan::spire
