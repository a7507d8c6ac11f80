// pkg/externals/orchestrator/generated/call_info.hpp
//
// What an operation can report besides its result or error, for callers that want more than
// the error text: the HTTP answer when one came back, and the GenericOpenAPIError when that
// answer was refused or unreadable. Passed as an optional last argument of every operation.
#pragma once

#include <optional>

#include "internal/utils/http/http.hpp"
#include "pkg/externals/orchestrator/generated/generic_open_api_error.hpp"

namespace kestovan::openapi {

struct CallInfo {
  std::optional<http::Response> response;
  std::optional<GenericOpenAPIError> api_error;
};

}  // namespace kestovan::openapi
