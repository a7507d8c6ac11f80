#include "internal/workers/roleworker/payload_log.hpp"

#include "internal/base/log.hpp"
#include "internal/utils/redact/redact.hpp"

namespace kestovan::roleworker {

std::string RedactPayload(std::string_view raw) {
  return redact::Capped(redact::Secrets(raw), kMaxLoggedPayload);
}

void LogUndecodablePayload(std::string_view tag, const Error& error, std::string_view raw) {
  log::Printf("{} Failed to unmarshal event: {} | Raw: {}", tag, error, RedactPayload(raw));
}

}  // namespace kestovan::roleworker
