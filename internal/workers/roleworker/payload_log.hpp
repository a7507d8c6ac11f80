// internal/workers/roleworker/payload_log.hpp
//
// The log line of a stream payload that could not be decoded. Payloads carry credentials
// (the message token, access tokens, storage keys), and an undecodable one may be cut
// anywhere, so the raw text is redacted as text, without parsing it: the value of every key
// whose name contains "jwt", "token", "secret", "password" or "key" (any case) becomes
// "[REDACTED]", and the result is capped at kMaxLoggedPayload bytes.
// Pure functions (LogUndecodablePayload writes one log line); thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::roleworker {

inline constexpr size_t kMaxLoggedPayload = 4096;

// `raw` with secret-looking values replaced and its length capped (a cut is marked).
std::string RedactPayload(std::string_view raw);

// Logs "<tag> Failed to unmarshal event: <error> | Raw: <redacted payload>".
void LogUndecodablePayload(std::string_view tag, const Error& error, std::string_view raw);

}  // namespace kestovan::roleworker
