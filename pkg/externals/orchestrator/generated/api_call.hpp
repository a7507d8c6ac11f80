// pkg/externals/orchestrator/generated/api_call.hpp
//
// The definition of APIClient::Call (its rules: api_client.hpp), kept apart so that the files
// that only hold or pass a client do not compile the codecs. Included by the operations'
// files (*_api_service.cpp) and tests that call operations of their own.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "pkg/externals/orchestrator/generated/api_client.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"
#include "pkg/externals/orchestrator/generated/wire_xml.hpp"

namespace kestovan::openapi {

template <class R, class B>
Result<R> APIClient::Call(const Context& ctx, std::string_view method, std::string_view path,
                          const B& body, CallInfo* info) {
  std::optional<std::string> encoded;
  if constexpr (!std::is_same_v<B, NoBody>) {
    auto json = EncodeJson(body);
    if (!json) return Fail(json.error());
    encoded = std::move(*json);
  }
  auto response = Send(ctx, method, path, std::move(encoded), !std::is_void_v<R>, info);
  if (!response) return Fail(response.error());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    if (response->body.empty()) return R{};
    Result<R> decoded;
    switch (AnswerFormat(*response)) {
      case Format::kXml:
        decoded = DecodeXml<R>(response->body);
        break;
      case Format::kJson:
        decoded = DecodeJson<R>(response->body);
        break;
      case Format::kUndefined:
        return Fail(ApiFailure(info, *response, "undefined response type"));
    }
    if (!decoded) return Fail(ApiFailure(info, *response, decoded.error().message()));
    return decoded;
  }
}

}  // namespace kestovan::openapi
