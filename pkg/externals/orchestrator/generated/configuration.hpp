// pkg/externals/orchestrator/generated/configuration.hpp
//
// Where and how an APIClient sends its requests: scheme and host of the orchestrator, an
// optional path prefix, and the headers added to every request. One per client; the client
// reads it on every call, so it must not change while a call runs.
#pragma once

#include <map>
#include <string>

namespace kestovan::openapi {

struct Configuration {
  std::string BasePath{};  // put before every operation path
  std::string Host{};      // "host" or "host:port"
  std::string Scheme{};    // "http" or "https"
  // Sent with every request under the canonical form of each name ("x-job-id" travels as
  // X-Job-Id), also when the value is empty. Two names that differ only in case are two
  // header lines with the same canonical name.
  std::map<std::string, std::string> DefaultHeader{};
  std::string UserAgent{};  // no User-Agent header is ever sent; kept empty
};

}  // namespace kestovan::openapi
