#include "internal/utils/http/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "internal/base/file_io.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/utils/http/transfer.hpp"
#include "internal/utils/http/url/url.hpp"

namespace kestovan::http {
namespace {

using text::EqualFold;

long Seconds(const char* name, long fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(raw, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) {
    log::Printf("[HTTP] Ignoring invalid {}, using {}s", name, fallback);
    return fallback;
  }
  return value;
}

// "Get", "Put": the operation names of transport errors.
std::string TitleMethod(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

Error TransportError(std::string_view method, std::string_view url, Error cause) {
  return Wrap(fmt::format("{} \"{}\"", TitleMethod(method), RedactedUrl(url)), std::move(cause));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect answer leads: the next URL when this client follows it, nullopt when the
// answer is final, or an error when the redirect is refused.
Result<std::optional<std::string>> NextHop(const Response& head, const Url& current,
                                           Redirects policy) {
  if (policy == Redirects::kNone || !IsRedirect(head.status)) return std::nullopt;
  std::optional<std::string> location = head.Header("Location");
  if (!location || location->empty()) return std::nullopt;
  auto next = ResolveReference(current, *location);
  if (!next) return Failf("failed to parse Location header {}", RedactedUrl(*location));
  if (policy == Redirects::kAnyHttp) {
    if (next->scheme != "http" && next->scheme != "https") {
      return Failf("redirect to unsupported protocol scheme {}", text::Quote(next->scheme));
    }
  } else if (!SameOrigin(*next, current)) {
    return std::nullopt;
  }
  return next->ToString();
}

// The URL of one exchange, if this client can send to it.
Result<Url> TargetUrl(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return Fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return Failf("unsupported protocol scheme {}", text::Quote(url->scheme));
  }
  if (url->host.empty()) return Failf("no host in the URL");
  return url;
}

// What one exchange makes of its answer: the final head (with the body unless it streams) or the
// redirect to follow.
class Hop final : public AnswerReceiver {
 public:
  Hop(const Request& request, const Url& url, const std::string& url_text,
      const StreamCallbacks* stream)
      : request_(request), url_(url), url_text_(url_text), stream_(stream) {}

  Result<BodyUse> OnHead(Response& head, std::optional<uint64_t> body_length) override {
    head.url = url_text_;
    auto next = NextHop(head, url_, request_.redirects);
    if (!next) return Fail(next.error());
    head_ = std::move(head);
    next_url_ = std::move(*next);
    if (next_url_) return BodyUse::kDiscard;  // a redirect's own body
    if (stream_ != nullptr) {
      return stream_->on_head && !stream_->on_head(head_) ? BodyUse::kStop : BodyUse::kDeliver;
    }
    if (body_length && *body_length <= request_.body_limit) head_.body.reserve(*body_length);
    return BodyUse::kDeliver;
  }

  Result<bool> OnBody(std::string_view piece) override {
    if (stream_ != nullptr) return !stream_->on_body || stream_->on_body(piece);
    if (piece.size() > request_.body_limit - head_.body.size()) {
      return Failf("answer body exceeds the limit of {} bytes", request_.body_limit);
    }
    head_.body.append(piece);
    return true;
  }

  Response& head() { return head_; }
  const std::optional<std::string>& next_url() const { return next_url_; }

 private:
  const Request& request_;
  const Url& url_;
  const std::string& url_text_;
  const StreamCallbacks* stream_;
  Response head_{};
  std::optional<std::string> next_url_{};
};

Result<Response> Run(const Context& caller, const Request& request, const StreamCallbacks* stream) {
  Context ctx = caller;
  Context::CancelFunc release = [] {};
  if (request.timeout.count() > 0) {
    std::tie(ctx, release) = Context::WithTimeout(caller, request.timeout);
  }
  struct Release {
    Context::CancelFunc& fn;
    ~Release() { fn(); }
  } release_guard{release};
  CallLimits limits(ctx, request);

  // A redirect that turns the method into GET drops the body and its type; until then the
  // request's own are sent.
  std::string method = request.method;
  std::string url_text = request.url;
  const Headers* headers = &request.headers;
  const std::optional<std::string>* body = &request.body;
  Headers headers_without_type;
  const std::optional<std::string> no_body;
  for (int redirects = 0;; ++redirects) {
    auto url = TargetUrl(url_text);
    if (!url) return Fail(TransportError(method, url_text, url.error()));
    Hop hop(request, *url, url_text, stream);
    const Exchange exchange{.method = method,
                            .url = *url,
                            .headers = *headers,
                            .body = *body,
                            .body_fd = body == &no_body ? -1 : request.body_fd};
    if (auto done = Transfer(limits, request, exchange, hop); !done) {
      return Fail(TransportError(method, url_text, done.error()));
    }
    if (!hop.next_url()) return std::move(hop.head());
    if (redirects >= request.max_redirects) {
      return Fail(TransportError(method, url_text,
                                 Errorf("stopped after {} redirects", request.max_redirects)));
    }
    const int status = hop.head().status;
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body = &no_body;
      headers_without_type = *headers;
      std::erase_if(headers_without_type,
                    [](const Header& h) { return EqualFold(h.name, "Content-Type"); });
      headers = &headers_without_type;
    }
    url_text = *hop.next_url();
  }
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (EqualFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string Response::Status() const {
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

Result<Response> Do(const Context& ctx, const Request& request) {
  return Run(ctx, request, nullptr);
}

Result<Response> DoStreaming(const Context& ctx, const Request& request,
                             const StreamCallbacks& callbacks) {
  return Run(ctx, request, &callbacks);
}

Result<> DownloadFile(const std::string& url, const std::string& path, const Context& ctx) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  std::optional<Error> failure;
  StreamCallbacks callbacks{
      .on_head =
          [&](const Response& head) {
            if (head.status < 200 || head.status > 299) {
              failure = Errorf("bad status: {}", head.Status());
              return false;
            }
            return true;
          },
      .on_body =
          [&](std::string_view piece) {
            if (int error_number = WriteAll(fd.get(), piece); error_number != 0) {
              failure = OsError("write", path, error_number);
              return false;
            }
            return true;
          },
  };
  Request request{
      .url = url, .redirects = Redirects::kAnyHttp, .stall_timeout = RequestTimeLimit()};
  auto result = DoStreaming(ctx, request, callbacks);
  const int close_error = fd.Close();
  if (!result) return Fail(result.error());
  if (failure) return Fail(*failure);
  if (close_error != 0) return Fail(OsError("close", path, close_error));
  return {};
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::chrono::seconds RequestTimeLimit() {
  static const std::chrono::seconds value{Seconds("KESTOVAN_REQUEST_TIMEOUT_SECONDS", 60)};
  return value;
}

std::chrono::seconds ConnectTimeLimit() {
  static const std::chrono::seconds value{Seconds("KESTOVAN_CONNECT_TIMEOUT_SECONDS", 10)};
  return value;
}

}  // namespace kestovan::http
