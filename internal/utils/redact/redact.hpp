// internal/utils/redact/redact.hpp
//
// The one redaction of the worker: what a log line or a report shows in place of a raw
// payload, a URL or a tool's output that may carry a credential. Texts are redacted as text,
// without needing to parse (a payload that failed to decode may be cut anywhere):
//   - in JSON, the value of every key whose name, once its escapes are read ("jw\u0074" is
//     "jwt"), contains "jwt", "token", "secret", "password", "key" or "authorization" (any
//     case) becomes "[REDACTED]", whatever the value is: a text, a number, an object or a list
//     (the whole value, so the rest of the text keeps its shape), or a value cut by the end;
//   - a JSON text held inside a JSON string ("{\"token\":...}") is redacted the same way, at
//     any depth; a string that needs no change keeps its bytes;
//   - an "Authorization:" header line keeps its name and loses its value;
//   - a URL "scheme://user:password@host/..." loses its user information.
// Bytes that are not UTF-8 pass through as they are. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovan::redact {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` as it may be logged or reported.
std::string Secrets(std::string_view text);

// At most `limit` bytes of `text` for a log line: a longer text is cut at a UTF-8 boundary and
// ends with "...(truncated)" (the result, mark included, is never longer than `limit`).
std::string Capped(std::string_view text, size_t limit);

}  // namespace kestovan::redact
