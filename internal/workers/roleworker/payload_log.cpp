/*
 * Tells object payloads from others and makes undecodable ones fit to log.
 */
#include "internal/workers/roleworker/payload_log.hpp"

#include "internal/base/log.hpp"
#include "internal/utils/redact/redact.hpp"

namespace kestovan::roleworker {

Result<> ExpectObjectPayload(std::string_view type_name, std::string_view payload) {
  const size_t first = payload.find_first_not_of(" \t\r\n");
  // An empty or all-blank payload gives npos, tested first so the index stays in range.
  if (first != std::string_view::npos && payload[first] == '{') return {};
  return Failf("json: cannot decode {}: a stream payload must be an object", type_name);
}

std::string RedactPayload(std::string_view raw) {
  // Redacting before capping lets the redaction see the whole text.
  return redact::Capped(redact::Secrets(raw), kMaxLoggedPayload);
}

void LogUndecodablePayload(std::string_view tag, const Error& error, std::string_view raw) {
  log::Printf("{} Failed to unmarshal event: {} | Raw: {}", tag, error, RedactPayload(raw));
}

}  // namespace kestovan::roleworker
