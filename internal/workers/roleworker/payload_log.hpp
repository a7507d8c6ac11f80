// internal/workers/roleworker/payload_log.hpp
//
// The log line of a stream payload that could not be decoded. Payloads carry credentials
// (the message token, access tokens, storage keys) and an undecodable one may be cut
// anywhere, so the raw text goes through the shared redaction (redact::Secrets) and is capped
// at kMaxLoggedPayload bytes.
// DecodePayload decodes a stream payload as a record and logs that line when it cannot. Every
// payload of a stream is the whole desired state, so only a JSON object is one: a payload of
// null (which the wire rules would read as an empty record, and a services stream then as "no
// services": every replica removed) is as undecodable as a list or a number. An object without
// a field, or with a field of null, still leaves that field empty.
// Pure functions (LogUndecodablePayload writes one log line); thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::roleworker {

inline constexpr size_t kMaxLoggedPayload = 4096;

// `raw` with its secrets redacted and its length capped (a cut is marked).
std::string RedactPayload(std::string_view raw);

// Logs "<tag> Failed to unmarshal event: <error> | Raw: <redacted payload>".
void LogUndecodablePayload(std::string_view tag, const Error& error, std::string_view raw);

// Fails, naming `type_name`, unless the first value of `payload` opens a JSON object (it
// checks that byte only: the decoding checks the rest).
Result<> ExpectObjectPayload(std::string_view type_name, std::string_view payload);

// The record in `payload`; nothing, after LogUndecodablePayload with `tag`, when it does not
// decode or is not an object.
template <class Record>
std::optional<Record> DecodePayload(std::string_view tag, std::string_view payload) {
  auto record = openapi::DecodeJson<Record>(payload);
  if (record) {
    if (auto object = ExpectObjectPayload(Record::kTypeName, payload); !object) {
      record = Fail(object.error());
    }
  }
  if (!record) {
    LogUndecodablePayload(tag, record.error(), payload);
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace kestovan::roleworker
