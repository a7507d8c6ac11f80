// pkg/externals/orchestrator/generated/wire_json.hpp
//
// The JSON form of the orchestrator records on the wire, derived from their declarations
// (KESTOVAN_RECORD); no record has a codec of its own.
//
//   Result<T> DecodeJson<T>(body)          T a record or a std::vector of records
//   Result<std::string> EncodeJson(value)  value a record or a std::vector of records
//
// Receiving: keys match field keys without regard to ASCII letter case, an exact match winning
// over a differently-cased one; unknown keys are ignored; an absent key or null leaves the field
// empty. Kinds are strict: a text where a number is declared (or the reverse), an object for a
// list, a number with a fraction or exponent (5.0, 1e3) or out of range for an integer field, a
// number beyond the 32-bit float range for a float field, and a point in time that is not an
// RFC 3339 text or null ("" included) each fail the whole decode. A 32-bit float takes the
// nearest 32-bit value of the number (read through its double value). A free-form JSON field
// accepts an object or null. Bytes that are not valid UTF-8 become U+FFFD instead of failing the
// message; nesting deeper than 10000 levels fails. Failures are returned as values and name the
// field's path ("ListServicesResponse.services.cronLeaseDurationMinutes"), never its content.
//
// Sending (our own writer): fields in declared order under their keys; an optional field is left
// out when empty ("", 0, false, an empty list, an absent or empty map, a null or empty JSON
// object, the zero time); every other field is written, an empty list or an absent map as null,
// the zero time as "0001-01-01T00:00:00Z"; a nested record is always written, even when
// optional. Map keys come out sorted. Texts escape ", \, control characters, <, >, & (\u003c,
// \u003e, \u0026) and U+2028/U+2029; invalid UTF-8 is written as \ufffd. A 32-bit float is
// written in the shortest text that reads back to the same 32-bit value (123456789 gives
// 123456790), plainly for magnitudes from 1e-6 up to 1e21 and in exponent form outside
// (1e+21, 1e-7); a NaN or an infinity makes the encoding fail, so nothing is sent. The body
// ends with one newline.
//
// This header only declares the two functions, so that the many files that name the records
// do not compile the codec. Their definitions are in wire_json_codec.hpp, compiled once for
// every type the worker sends or receives in wire_json_instances_*.cpp; a type missing there
// is a link error naming it.
//
// Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/reflect/record.hpp"

namespace kestovan::openapi {

namespace wire_json_internal {

// Why a value could not be decoded, and where (the field keys joined with ".").
struct Failure {
  std::string path;
  std::string what;
};
using Outcome = std::expected<void, Failure>;

// "<codec>: cannot <verb> <type>.<path>: <what>" (the path part only when not empty).
Error ToError(std::string_view codec, std::string_view verb, std::string_view type_name,
              const Failure& failure);
// Prefixes `key` to the path of a failure.
Outcome AtField(Outcome outcome, std::string_view key);

// The nearest 32-bit value of `v`; NaN, infinities and values beyond the 32-bit range fail.
Outcome ToFloat32(double v, float& out);

// The type name a failure starts with: the record's, or the element's for a list.
template <class T>
struct TopLevelName {
  static constexpr std::string_view value = T::kTypeName;
};
template <class T>
struct TopLevelName<std::vector<T>> {
  static constexpr std::string_view value = T::kTypeName;
};

}  // namespace wire_json_internal

template <class T>
concept WireRecord = reflect::Record<T> ||
    (reflect::IsVector<T>::value&& reflect::Record<typename T::value_type>);

// Decodes a body into a record or a list of records by the receiving rules above.
template <WireRecord T>
Result<T> DecodeJson(std::string_view body);

// Encodes a record or a list of records by the sending rules above, with the final newline.
template <WireRecord T>
Result<std::string> EncodeJson(const T& value);

}  // namespace kestovan::openapi
