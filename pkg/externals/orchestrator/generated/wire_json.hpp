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
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/reflect/record.hpp"
#include "pkg/externals/orchestrator/generated/records_base.hpp"

namespace kestovan::openapi {

namespace wire_json_internal {

// Why a value could not be decoded, and where (the field keys joined with ".").
struct Failure {
  std::string path;
  std::string what;
};
using Outcome = std::expected<void, Failure>;

// Parses a body, first replacing invalid UTF-8 with U+FFFD and refusing deep nesting.
Result<nlohmann::json> Parse(std::string_view body);
// "<codec>: cannot <verb> <type>.<path>: <what>" (the path part only when not empty).
Error ToError(std::string_view codec, std::string_view verb, std::string_view type_name,
              const Failure& failure);
// Prefixes `key` to the path of a failure.
Outcome AtField(Outcome outcome, std::string_view key);

// The value under `key`: the exact key, else the first key equal to it without regard to ASCII
// case; nullptr when absent.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// The nearest 32-bit value of `v`; NaN, infinities and values beyond the 32-bit range fail.
Outcome ToFloat32(double v, float& out);

Outcome DecodeValue(const nlohmann::json& j, std::string& out);
Outcome DecodeValue(const nlohmann::json& j, bool& out);
Outcome DecodeValue(const nlohmann::json& j, int32_t& out);
Outcome DecodeValue(const nlohmann::json& j, int64_t& out);
Outcome DecodeValue(const nlohmann::json& j, float& out);
Outcome DecodeValue(const nlohmann::json& j, Time& out);
Outcome DecodeValue(const nlohmann::json& j, Json& out);
Outcome DecodeValue(const nlohmann::json& j, StrMap& out);
Outcome DecodeValue(const nlohmann::json& j, StrMapMap& out);
template <reflect::Record T>
Outcome DecodeValue(const nlohmann::json& j, T& out);
template <class T>
Outcome DecodeValue(const nlohmann::json& j, std::vector<T>& out);

template <class T>
Outcome DecodeValue(const nlohmann::json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return std::unexpected(Failure{"", "cannot decode a non-list as a list"});
  out.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto r = DecodeValue(j[i], out[i]); !r) return r;
  }
  return {};
}

template <reflect::Record T>
Outcome DecodeValue(const nlohmann::json& j, T& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return std::unexpected(
        Failure{"", fmt::format("cannot decode a non-object as {}", T::kTypeName)});
  }
  Outcome result;
  reflect::ForEachField<T>([&](const auto& field) {
    if (!result) return;
    const nlohmann::json* value = FindKey(j, field.json);
    if (value == nullptr) return;
    result = AtField(DecodeValue(*value, field.Get(out)), field.json);
  });
  return result;
}

// The sending side: one writer, appending to a text.
class Writer {
 public:
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails for NaN and infinities.
  Outcome Float(double v, int bits);
  void String(std::string_view s);
  void Raw(char c) { out_ += c; }
  Outcome Value(const nlohmann::json& j);
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Emptiness as the omission of optional fields sees it; a record is never empty.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(int32_t v) { return v == 0; }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(float v) { return v == 0; }
inline bool IsEmpty(const Time& v) { return v.IsZero(); }
inline bool IsEmpty(const Json& v) { return v.is_null() || (v.is_object() && v.empty()); }
template <class M>
bool IsEmpty(const std::optional<M>& v) {
  return !v.has_value() || v->empty();
}
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <reflect::Record T>
bool IsEmpty(const T&) {
  return false;
}

inline Outcome EncodeValue(Writer& w, const std::string& v) {
  w.String(v);
  return {};
}
inline Outcome EncodeValue(Writer& w, bool v) {
  w.Bool(v);
  return {};
}
inline Outcome EncodeValue(Writer& w, int32_t v) {
  w.Int(v);
  return {};
}
inline Outcome EncodeValue(Writer& w, int64_t v) {
  w.Int(v);
  return {};
}
inline Outcome EncodeValue(Writer& w, float v) { return w.Float(v, 32); }
// RFC 3339 has four-digit years only: a time outside the years 0 to 9999 cannot be sent.
Outcome EncodeValue(Writer& w, const Time& v);
inline Outcome EncodeValue(Writer& w, const Json& v) { return w.Value(v); }
template <class V>
Outcome EncodeValue(Writer& w, const std::map<std::string, V>& v);
template <class M>
Outcome EncodeValue(Writer& w, const std::optional<M>& v);
template <class T>
Outcome EncodeValue(Writer& w, const std::vector<T>& v);
template <reflect::Record T>
Outcome EncodeValue(Writer& w, const T& v);

template <class V>
Outcome EncodeValue(Writer& w, const std::map<std::string, V>& v) {
  w.Raw('{');
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) w.Raw(',');
    first = false;
    w.String(key);
    w.Raw(':');
    if (auto r = EncodeValue(w, value); !r) return r;
  }
  w.Raw('}');
  return {};
}

template <class M>
Outcome EncodeValue(Writer& w, const std::optional<M>& v) {
  if (!v.has_value()) {
    w.Null();
    return {};
  }
  return EncodeValue(w, *v);
}

template <class T>
Outcome EncodeValue(Writer& w, const std::vector<T>& v) {
  if (v.empty()) {
    w.Null();
    return {};
  }
  w.Raw('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) w.Raw(',');
    if (auto r = EncodeValue(w, v[i]); !r) return r;
  }
  w.Raw(']');
  return {};
}

template <reflect::Record T>
Outcome EncodeValue(Writer& w, const T& v) {
  w.Raw('{');
  bool first = true;
  Outcome result;
  reflect::ForEachField<T>([&](const auto& field) {
    if (!result) return;
    const auto& value = field.Get(v);
    if (field.optional() && IsEmpty(value)) return;
    if (!first) w.Raw(',');
    first = false;
    w.String(field.json);
    w.Raw(':');
    result = AtField(EncodeValue(w, value), field.json);
  });
  if (!result) return result;
  w.Raw('}');
  return {};
}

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
Result<T> DecodeJson(std::string_view body) {
  auto parsed = wire_json_internal::Parse(body);
  if (!parsed) return Fail(parsed.error());
  T out{};
  if (auto r = wire_json_internal::DecodeValue(*parsed, out); !r) {
    return Fail(wire_json_internal::ToError("json", "decode",
                                            wire_json_internal::TopLevelName<T>::value, r.error()));
  }
  return out;
}

// Encodes a record or a list of records by the sending rules above, with the final newline.
template <WireRecord T>
Result<std::string> EncodeJson(const T& value) {
  wire_json_internal::Writer w;
  if (auto r = wire_json_internal::EncodeValue(w, value); !r) {
    return Fail(wire_json_internal::ToError("json", "encode",
                                            wire_json_internal::TopLevelName<T>::value, r.error()));
  }
  w.Raw('\n');
  return w.Take();
}

}  // namespace kestovan::openapi
