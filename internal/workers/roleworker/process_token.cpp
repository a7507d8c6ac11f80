/*
 * Signs the role's token at start-up, or ends the process with the reason.
 */
#include "internal/workers/roleworker/process_token.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "internal/base/task.hpp"
#include "internal/orchestrator/identity.hpp"

namespace kestovan::roleworker {

void SignProcessTokenOrExit(std::string_view secret) {
  if (auto created = orchestrator::CreateJwt(secret); !created) {
    std::string line = fmt::format("Cannot create JWT: {}\n", created.error());
    // Written by length, so a percent sign in the error stays plain text.
    std::fwrite(line.data(), 1, line.size(), stdout);
    Exit(1);
  }
}

}  // namespace kestovan::roleworker
