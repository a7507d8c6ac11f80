// pkg/externals/orchestrator/generated/wire_json_codec.hpp
//
// The definitions of DecodeJson and EncodeJson (their rules: wire_json.hpp): decoding reads
// straight from the bytes into the records through their declarations, with a key table per
// record type, and builds no document; encoding writes through one writer of our own. What is
// compiled per record type is one small function per field; the loops over an object's members
// and a record's fields are wire_json_fields.hpp's, compiled once.
//
// Included by wire_json_instances_*.cpp, which compile the codec for every type on the wire,
// and by tests that encode or decode records of their own; other files include wire_json.hpp.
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
#include "pkg/externals/orchestrator/generated/json_reader.hpp"
#include "pkg/externals/orchestrator/generated/records_base.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_fields.hpp"

namespace kestovan::openapi {

namespace wire_json_internal {

// Receiving. Each DecodeValue reads exactly one value from the reader, also when it fails (a
// failure of kind leaves the rest of the text to be checked).
Outcome DecodeValue(JsonReader& r, std::string& out);
Outcome DecodeValue(JsonReader& r, bool& out);
Outcome DecodeValue(JsonReader& r, int32_t& out);
Outcome DecodeValue(JsonReader& r, int64_t& out);
Outcome DecodeValue(JsonReader& r, float& out);
Outcome DecodeValue(JsonReader& r, Time& out);
Outcome DecodeValue(JsonReader& r, Json& out);
Outcome DecodeValue(JsonReader& r, StrMap& out);
Outcome DecodeValue(JsonReader& r, StrMapMap& out);
template <reflect::Record T>
Outcome DecodeValue(JsonReader& r, T& out);
template <class T>
Outcome DecodeValue(JsonReader& r, std::vector<T>& out);

// Skips the next value and fails with `what`.
Outcome SkipAndFail(JsonReader& r, std::string what);

template <class T>
Outcome DecodeValue(JsonReader& r, std::vector<T>& out) {
  out.clear();
  if (r.TryNull()) return {};
  if (r.Peek() != ValueKind::kList) return SkipAndFail(r, "cannot decode a non-list as a list");
  Outcome result;
  r.EnterList();
  while (r.NextElement()) {
    if (!result) {
      r.Skip();  // the first failing element is the one reported
      continue;
    }
    result = DecodeValue(r, out.emplace_back());
  }
  return result;
}

// The decoding of one field of T, the I-th of FlatFields (a FieldDecoders::DecodeFn).
template <reflect::Record T, size_t I>
Outcome DecodeField(JsonReader& r, void* record, bool reset) {
  constexpr auto field = std::get<I>(reflect::FlatFields<T>());
  auto& member = field.Get(*static_cast<T*>(record));
  if (reset) member = {};
  return DecodeValue(r, member);
}

template <reflect::Record T>
Outcome DecodeValue(JsonReader& r, T& out) {
  static const FieldDecoders decoders = []<size_t... I>(std::index_sequence<I...>) {
    return FieldDecoders(
        T::kTypeName,
        {FieldDecoders::Field{std::get<I>(reflect::FlatFields<T>()).json, &DecodeField<T, I>}...});
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(reflect::FlatFields<T>())>>{});
  return decoders.Decode(r, &out);
}

// Decodes `body` with `decode` (which empties its target first): invalid UTF-8 is repaired
// and the text read again; failures of the text and of kind become the codec's errors.
using DecodeFn = Outcome (*)(JsonReader&, void* target);
Result<> DecodeText(std::string_view body, std::string_view type_name, DecodeFn decode,
                    void* target);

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

// The encoding of one field of T, the I-th of FlatFields (a FieldEncoders::EncodeFn), and
// its emptiness (a FieldEncoders::EmptyFn).
template <reflect::Record T, size_t I>
Outcome EncodeField(Writer& w, const void* record) {
  constexpr auto field = std::get<I>(reflect::FlatFields<T>());
  return EncodeValue(w, field.Get(*static_cast<const T*>(record)));
}
template <reflect::Record T, size_t I>
bool FieldIsEmpty(const void* record) {
  constexpr auto field = std::get<I>(reflect::FlatFields<T>());
  return IsEmpty(field.Get(*static_cast<const T*>(record)));
}

template <reflect::Record T>
Outcome EncodeValue(Writer& w, const T& v) {
  static const FieldEncoders encoders = []<size_t... I>(std::index_sequence<I...>) {
    constexpr auto fields = reflect::FlatFields<T>();
    return FieldEncoders(
        {FieldEncoders::Field{std::get<I>(fields).json, &EncodeField<T, I>,
                              std::get<I>(fields).optional() ? &FieldIsEmpty<T, I> : nullptr}...});
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(reflect::FlatFields<T>())>>{});
  return encoders.Encode(w, &v);
}

}  // namespace wire_json_internal

// Decodes a body into a record or a list of records by the receiving rules above.
template <WireRecord T>
Result<T> DecodeJson(std::string_view body) {
  T out{};
  auto decoded = wire_json_internal::DecodeText(
      body, wire_json_internal::TopLevelName<T>::value,
      [](wire_json_internal::JsonReader& r, void* target) {
        T& value = *static_cast<T*>(target);
        value = T{};
        return wire_json_internal::DecodeValue(r, value);
      },
      &out);
  if (!decoded) return Fail(decoded.error());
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

// Compile the codec for a type the worker receives (or sends), inside namespace kestovan::openapi
// of a wire_json_instances_*.cpp.
#define KESTOVAN_WIRE_JSON_RECEIVED(T) template Result<T> DecodeJson<T>(std::string_view body);
#define KESTOVAN_WIRE_JSON_SENT(T) template Result<std::string> EncodeJson<T>(const T& value);
