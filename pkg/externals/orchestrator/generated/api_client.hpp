// pkg/externals/orchestrator/generated/api_client.hpp
//
// The orchestrator's REST client: a Configuration and the six services whose operations
// (43 in all) share the request and answer rules below. A client is cheap; callers make one
// per call. Safe to use from one task at a time; different clients share nothing but the
// process-wide HTTP client.
//
// Request: Scheme "://" Host BasePath path, each path parameter query-escaped (a blank is
// "+", "/" is "%2F"). A path with a segment that is empty, "." or ".." (a parameter with such
// a value) is refused before anything is sent. "Content-Type: application/json" only
// with a body, "Accept: application/json" only when the answer is decoded, then every
// default header under its canonical name, empty values included. The body follows the wire
// rules of wire_json.hpp. Redirects are followed only to the same scheme, host and port (at
// most 10); one elsewhere comes back as its 3xx answer, so the token never leaves the
// orchestrator. Every call is limited to http::RequestTimeLimit() on top of its Context.
//
// Answer: a transport failure is returned as the HTTP layer reports it. Status 300 or higher
// is a GenericOpenAPIError whose text is the status line without the protocol ("404 Not
// Found"). Below 300: no result wanted means success whatever the body; an empty body is an
// empty result; otherwise a Content-Type matching (?i)(application|text)/xml is read as XML,
// else one matching (?i)(application|text)/(vnd.*+)?json as JSON, else the call fails with
// "undefined response type". No call is retried, and no body is ever logged.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/call_info.hpp"
#include "pkg/externals/orchestrator/generated/configuration.hpp"
#include "pkg/externals/orchestrator/generated/environments_api_service.hpp"
#include "pkg/externals/orchestrator/generated/instances_api_service.hpp"
#include "pkg/externals/orchestrator/generated/load_balancers_api_service.hpp"
#include "pkg/externals/orchestrator/generated/secrets_api_service.hpp"
#include "pkg/externals/orchestrator/generated/services_api_service.hpp"
#include "pkg/externals/orchestrator/generated/ssh_api_service.hpp"

namespace kestovan::openapi {

// The body argument of operations that send none.
struct NoBody {};

class APIClient {
 public:
  explicit APIClient(Configuration config);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  Configuration& GetConfig() { return config_; }
  const Configuration& GetConfig() const { return config_; }

  EnvironmentsApiService EnvironmentsApi{this};
  InstancesApiService InstancesApi{this};
  LoadBalancersApiService LoadBalancersApi{this};
  SecretsApiService SecretsApi{this};
  ServicesApiService ServicesApi{this};
  SshApiService SshApi{this};

  // "/ssh/{a}/{b}" with {a}, {b} replaced in order by the query-escaped arguments.
  static std::string ExpandPath(std::string_view path_template,
                                std::initializer_list<std::string_view> args);
  // "x-jwt-token" -> "X-Jwt-Token".
  static std::string CanonicalHeaderKey(std::string_view name);

  // One operation: sends `body` (unless NoBody) and decodes the answer into R (unless void).
  // Defined in api_call.hpp, which the operations' files include.
  template <class R, class B>
  Result<R> Call(const Context& ctx, std::string_view method, std::string_view path, const B& body,
                 CallInfo* info);

 private:
  enum class Format { kXml, kJson, kUndefined };
  // Sends the request; fails on transport errors and on a status of 300 or higher.
  Result<http::Response> Send(const Context& ctx, std::string_view method, std::string_view path,
                              std::optional<std::string> body, bool wants_result, CallInfo* info);
  static Format AnswerFormat(const http::Response& response);
  // Records a refused or unreadable answer and gives the error to return.
  static Error ApiFailure(CallInfo* info, const http::Response& response, std::string text);

  Configuration config_;
};

}  // namespace kestovan::openapi
