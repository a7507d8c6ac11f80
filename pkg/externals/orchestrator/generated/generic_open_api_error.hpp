// pkg/externals/orchestrator/generated/generic_open_api_error.hpp
//
// The failure of an operation whose answer arrived but was refused (status 300 or higher) or
// could not be read: the error text and the raw body as received. The body may carry secrets:
// it is for inspection by code, never for logs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::openapi {

class GenericOpenAPIError {
 public:
  GenericOpenAPIError(std::string body, std::string error)
      : body_(std::move(body)), error_(std::move(error)) {}

  // "404 Not Found", "undefined response type", or the decoder's message.
  const std::string& Error() const { return error_; }
  const std::string& Body() const { return body_; }
  // A decoded error record; no operation declares one, so always null.
  const nlohmann::json& Model() const { return model_; }

 private:
  std::string body_;
  std::string error_;
  nlohmann::json model_;
};

}  // namespace kestovan::openapi
