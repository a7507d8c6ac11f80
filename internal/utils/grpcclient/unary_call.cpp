#include "internal/utils/grpcclient/unary_call.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

namespace kestovan::grpcclient {
namespace {

constexpr size_t kMaxAnswer = 4u << 20;
constexpr size_t kFrameHeader = 5;  // compressed flag, then the length as 4 big-endian bytes

enum Code {
  kOk = 0,
  kUnknown = 2,
  kDeadlineExceeded = 4,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kUnauthenticated = 16,
};

std::string_view CodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < static_cast<int>(kNames.size()) ? kNames[code] : "Unknown";
}

Error RpcError(int code, std::string_view message) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(code), message),
               code == kDeadlineExceeded ? ErrorKind::kTimeout : ErrorKind::kUnclassified);
}

// The code gRPC assigns to an HTTP answer other than 200.
int CodeOfHttpStatus(long status) {
  switch (status) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

// grpc-message is percent-encoded.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// What a transfer gathers: the body, and the gRPC status from the headers or trailers.
struct Answer {
  std::string body;
  bool too_large = false;
  std::optional<int> status;
  std::string message;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t length = size * count;
  if (answer->body.size() + length > kMaxAnswer + kFrameHeader) {
    answer->too_large = true;
    return 0;
  }
  answer->body.append(data, length);
  return length;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "grpc-status") {
    int code = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), code);
    answer->status = error == std::errc() && end == value.data() + value.size() ? code : kUnknown;
  } else if (name == "grpc-message") {
    answer->message = PercentDecoded(value);
  }
  return length;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

Result<Channel> Channel::Parse(std::string_view target) {
  Channel channel;
  if (target.starts_with("unix:")) {
    target.remove_prefix(5);
    if (target.starts_with("//")) target.remove_prefix(2);
    if (target.empty()) return Failf("no socket path in the gRPC target");
    channel.socket_path_ = target;
    return channel;
  }
  if (target.starts_with("dns:///")) target.remove_prefix(7);
  if (target.empty() || target.find_first_of("/ ") != std::string_view::npos) {
    return Failf("the gRPC target {} names no host", target);
  }
  channel.authority_ = target;
  return channel;
}

Result<std::string> Channel::UnaryCall(std::string_view method, std::string_view request,
                                       std::chrono::milliseconds timeout) const {
  std::string frame(kFrameHeader, '\0');
  const auto length = static_cast<uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(length >> (8 * (3 - i)));
  frame.append(request);

  EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (curl == nullptr) return Fail(RpcError(kInternal, "cannot set up the transfer"));
  const bool local = !socket_path_.empty();
  const std::string url =
      (local ? std::string("http://localhost") : "https://" + authority_) + std::string(method);
  HeaderList headers(nullptr, &curl_slist_free_all);
  const std::string deadline = fmt::format("grpc-timeout: {}m", timeout.count());
  for (const char* header :
       {"Content-Type: application/grpc", "TE: trailers", deadline.c_str(), "Accept:", "Expect:"}) {
    headers.reset(curl_slist_append(headers.release(), header));
  }
  Answer answer;
  char curl_error[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (local) curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   local ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, frame.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(frame.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curl_error);
  const CURLcode done = curl_easy_perform(handle);

  if (answer.too_large) {
    return Fail(RpcError(kResourceExhausted, "the answer is larger than 4 MiB"));
  }
  if (done == CURLE_OPERATION_TIMEDOUT) {
    return Fail(RpcError(kDeadlineExceeded, "context deadline exceeded"));
  }
  if (done != CURLE_OK) {
    return Fail(RpcError(
        kUnavailable,
        fmt::format("connection error: {}", *curl_error ? curl_error : curl_easy_strerror(done))));
  }
  long http_status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &http_status);
  if (http_status != 200) {
    return Fail(
        RpcError(CodeOfHttpStatus(http_status),
                 fmt::format("unexpected HTTP status code received from server: {}", http_status)));
  }
  if (!answer.status) {
    return Fail(RpcError(kInternal, "server closed the stream without sending trailers"));
  }
  if (*answer.status != kOk) return Fail(RpcError(*answer.status, answer.message));

  const std::string& body = answer.body;
  if (body.size() < kFrameHeader) return Fail(RpcError(kInternal, "the answer holds no message"));
  if (body[0] != 0) return Fail(RpcError(kInternal, "the answer is compressed"));
  uint32_t message_length = 0;
  for (int i = 1; i < 5; ++i) {
    message_length = (message_length << 8) | static_cast<uint8_t>(body[i]);
  }
  if (body.size() != kFrameHeader + message_length) {
    return Fail(RpcError(kInternal, "the answer is not one whole message"));
  }
  return body.substr(kFrameHeader);
}

}  // namespace kestovan::grpcclient
