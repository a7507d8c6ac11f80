#include "internal/workers/roleworker/payload_log.hpp"

#include <re2/re2.h>

#include "internal/base/log.hpp"

namespace kestovan::roleworker {
namespace {

// A quoted key naming a secret, its colon, then its value: a quoted text (possibly cut off
// by the end of the payload) or a bare word such as a number.
const RE2& SecretValue() {
  static const RE2& pattern = *new RE2(
      R"re(("[^"\\]*(?i:jwt|token|secret|password|key)[^"\\]*"\s*:\s*)(?:"(?:[^"\\]|\\.)*(?:"|\\?\z)|[^\s,}\]"]+))re");
  return pattern;
}

constexpr std::string_view kCutMark = "...(truncated)";

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string RedactPayload(std::string_view raw) {
  std::string redacted(raw);
  RE2::GlobalReplace(&redacted, SecretValue(), R"(\1"[REDACTED]")");
  if (redacted.size() <= kMaxLoggedPayload) return redacted;
  std::string capped(Utf8Prefix(redacted, kMaxLoggedPayload - kCutMark.size()));
  capped += kCutMark;
  return capped;
}

void LogUndecodablePayload(std::string_view tag, const Error& error, std::string_view raw) {
  log::Printf("{} Failed to unmarshal event: {} | Raw: {}", tag, error, RedactPayload(raw));
}

}  // namespace kestovan::roleworker
