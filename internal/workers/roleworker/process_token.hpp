// internal/workers/roleworker/process_token.hpp
//
// The provisioner and monitoring roles act for the whole platform and sign their own token
// at Run, from ORCHESTRATOR_JWT_SECRET; without one the role cannot work at all.
#pragma once

#include <string_view>

namespace kestovan::roleworker {

// Signs and stores the process token (CreateJwt). On failure prints "Cannot create JWT: %s"
// and a line end on standard output and ends the process with status 1.
void SignProcessTokenOrExit(std::string_view secret);

}  // namespace kestovan::roleworker
