/*
 * Checks, builds and sends the HTTP request behind an operation, and sorts its answer by content
 * type. APIClient::Call encodes the body, hands it to Send, and for a successful non-empty answer
 * asks AnswerFormat which decoder to use. Scheme, host and path are judged before the request is
 * built, so a refusal there causes no traffic. Failures that come with an answer pass through
 * ApiFailure, which leaves the body and text in the caller's CallInfo.
 */
#include "pkg/externals/orchestrator/generated/api_client.hpp"

#include <re2/re2.h>

#include "internal/base/text.hpp"

namespace kestovan::openapi {
namespace {

// The explicit length keeps the NUL byte in the forbidden set; a view made from the pointer alone
// would end before it.
bool IsValidHost(std::string_view host) {
  return !host.empty() &&
         host.find_first_of(std::string_view("/?#@ \t\r\n\\\0", 11)) == std::string_view::npos;
}

// Whether a segment of the path (before any query) is empty, "." or "..": servers fold dot
// segments, so one from a value would retarget the route; an empty one drops a parameter.
bool HasUnsafeSegment(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path.starts_with('/')) path.remove_prefix(1);
  // For "/environments/worker/" the segments are "environments", "worker" and "", so a trailing
  // slash is refused too.
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

APIClient::APIClient(Configuration config) : config_(std::move(config)) {}

std::string APIClient::ExpandPath(std::string_view path_template,
                                  std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  size_t i = 0;
  while (i < path_template.size()) {
    size_t open = path_template.find('{', i);
    size_t close = open == std::string_view::npos ? open : path_template.find('}', open);
    // When the arguments or the placeholders run out, the rest of the template is copied as it
    // stands, braces included. Surplus arguments are ignored.
    if (close == std::string_view::npos || arg == args.end()) {
      out.append(path_template.substr(i));
      break;
    }
    out.append(path_template.substr(i, open - i));
    // Escaping turns "/" into "%2F", so a value cannot add a segment, but ".." passes unchanged
    // and is left for HasUnsafeSegment to catch.
    out += http::QueryEscape(*arg++);
    i = close + 1;
  }
  return out;
}

std::string APIClient::CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<http::Response> APIClient::Send(const Context& ctx, std::string_view method,
                                       std::string_view path, std::optional<std::string> body,
                                       bool wants_result, CallInfo* info) {
  // Checked here rather than left to the HTTP layer: a host with a path or credentials in it
  // would silently change where the token goes.
  if (config_.Scheme != "http" && config_.Scheme != "https") {
    return Failf("unsupported protocol scheme {}", text::Quote(config_.Scheme));
  }
  if (!IsValidHost(config_.Host)) return Failf("invalid host {}", text::Quote(config_.Host));
  if (HasUnsafeSegment(path)) {
    return Failf("refusing to send {} {}: a path segment is empty, \".\" or \"..\"", method,
                 text::Quote(path));
  }

  http::Request request{
      .method = std::string(method),
      .url = fmt::format("{}://{}{}{}", config_.Scheme, config_.Host, config_.BasePath, path),
      .body = std::move(body),
      .redirects = http::Redirects::kSameOrigin,
      .max_redirects = 10,
      .timeout = http::RequestTimeLimit(),
  };
  if (request.body) request.headers.push_back({"Content-Type", "application/json"});
  if (wants_result) request.headers.push_back({"Accept", "application/json"});
  // Names that differ only in case are separate map keys, so both are sent under the same
  // canonical name.
  for (const auto& [name, value] : config_.DefaultHeader) {
    request.headers.push_back({CanonicalHeaderKey(name), value});
  }
  auto response = http::Do(ctx, request);
  if (!response) return Fail(response.error());
  // Stored before the status check, so the caller can inspect a refused answer as well.
  if (info) info->response = *response;
  if (response->status >= 300) {
    // The error is rebuilt with the status code; failures reported by Call for unreadable answers
    // carry none.
    Error refused = ApiFailure(info, *response, response->Status());
    return Fail(HttpStatusError(refused.message(), response->status));
  }
  return response;
}

APIClient::Format APIClient::AnswerFormat(const http::Response& response) {
  static const RE2* xml = new RE2("(?i:(?:application|text)/xml)");
  static const RE2* json = new RE2(R"((?i:(?:application|text)/(?:vnd\.[^;]+\+)?json))");
  // The patterns may match anywhere in the value, so a charset suffix does no harm. A missing
  // header matches neither.
  std::string content_type = response.Header("Content-Type").value_or("");
  if (RE2::PartialMatch(content_type, *xml)) return Format::kXml;
  if (RE2::PartialMatch(content_type, *json)) return Format::kJson;
  return Format::kUndefined;
}

Error APIClient::ApiFailure(CallInfo* info, const http::Response& response, std::string text) {
  // The text is copied here first, because the next line moves it away.
  if (info) info->api_error.emplace(response.body, text);
  return Error(std::move(text));
}

}  // namespace kestovan::openapi
