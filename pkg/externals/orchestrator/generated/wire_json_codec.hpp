// pkg/externals/orchestrator/generated/wire_json_codec.hpp
//
// The definitions of DecodeJson and EncodeJson (their rules: wire_json.hpp): decoding reads
// straight from the bytes into the records through their declarations, with a key table per
// record type, and builds no document; encoding writes through one writer of our own.
//
// Included by wire_json_instances.cpp, which compiles the codec for every type on the wire,
// and by tests that encode or decode records of their own; other files include wire_json.hpp.
#pragma once

#include <algorithm>
#include <array>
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

// How a received key matched a field.
enum class KeyMatch : uint8_t { kNone, kFolded, kExact };

// The receiving side of one record type: its fields as FlatFields gives them, and the look-up
// of a received key. Built once per type.
template <reflect::Record T>
class FieldTable {
 public:
  using DecodeFn = Outcome (*)(JsonReader&, T&, bool reset);
  struct Entry {
    std::string_view key;
    DecodeFn decode;  // decodes the next value into the field, emptied first when `reset`
  };
  static constexpr size_t kSize = std::tuple_size_v<decltype(reflect::FlatFields<T>())>;

  static const FieldTable& Get() {
    static const FieldTable table;
    return table;
  }

  const Entry& operator[](size_t i) const { return entries_[i]; }

  // Calls fn(index, match) for each field whose key equals `key` without regard to ASCII case.
  template <class Fn>
  void ForEachMatch(std::string_view key, Fn&& fn) const {
    for (size_t slot = FoldedHash(key) & mask_; slots_[slot] != kEmptySlot;
         slot = (slot + 1) & mask_) {
      const size_t first = slots_[slot];
      if (!EqualsFolded(by_folded_key_[first].key, key)) continue;
      for (size_t i = first;
           i < by_folded_key_.size() && by_folded_key_[i].key == by_folded_key_[first].key; ++i) {
        const size_t index = by_folded_key_[i].index;
        fn(index, entries_[index].key == key ? KeyMatch::kExact : KeyMatch::kFolded);
      }
      return;
    }
  }

 private:
  static constexpr uint32_t kEmptySlot = ~uint32_t{0};
  struct Folded {
    std::string key;  // the field key in lower case
    size_t index;
  };

  template <size_t I>
  static Outcome DecodeField(JsonReader& r, T& out, bool reset) {
    constexpr auto field = std::get<I>(reflect::FlatFields<T>());
    auto& member = field.Get(out);
    if (reset) member = {};
    return DecodeValue(r, member);
  }

  static char FoldByte(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // FNV-1a of the key in lower case.
  static uint64_t FoldedHash(std::string_view key) {
    uint64_t hash = 14695981039346656037ull;
    for (char c : key) hash = (hash ^ static_cast<unsigned char>(FoldByte(c))) * 1099511628211ull;
    return hash;
  }
  static bool EqualsFolded(std::string_view folded, std::string_view key) {
    if (folded.size() != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      if (folded[i] != FoldByte(key[i])) return false;
    }
    return true;
  }

  FieldTable() {
    [&]<size_t... I>(std::index_sequence<I...>) {
      entries_ = {Entry{std::get<I>(reflect::FlatFields<T>()).json, &DecodeField<I>}...};
    }
    (std::make_index_sequence<kSize>{});
    for (size_t i = 0; i < entries_.size(); ++i) {
      std::string folded(entries_[i].key);
      for (char& c : folded) c = FoldByte(c);
      by_folded_key_.push_back({std::move(folded), i});
    }
    // Fields whose keys fold alike stand together, in declared order.
    std::stable_sort(by_folded_key_.begin(), by_folded_key_.end(),
                     [](const Folded& a, const Folded& b) { return a.key < b.key; });
    size_t size = 1;
    while (size < 2 * by_folded_key_.size()) size *= 2;
    mask_ = size - 1;
    slots_.assign(size, kEmptySlot);
    for (size_t i = 0; i < by_folded_key_.size(); ++i) {
      if (i > 0 && by_folded_key_[i].key == by_folded_key_[i - 1].key) continue;
      size_t slot = FoldedHash(by_folded_key_[i].key) & mask_;
      while (slots_[slot] != kEmptySlot) slot = (slot + 1) & mask_;
      slots_[slot] = static_cast<uint32_t>(i);
    }
  }

  std::vector<Entry> entries_;
  std::vector<Folded> by_folded_key_;  // sorted by folded key
  std::vector<uint32_t> slots_;        // open addressing by FoldedHash: first of a folded key
  size_t mask_ = 0;
};

// Per object being decoded: which received key each field took. A key equal to the field key
// wins over one that only equals it without regard to case; among those, the first in byte
// order wins; a repeated key keeps its last value.
template <size_t N>
class KeyChoice {
 public:
  // Whether the field takes the value under `key`, recording it when it does.
  bool Take(size_t field, KeyMatch match, std::string_view key) {
    KeyMatch& current = matches_[field];
    if (match == KeyMatch::kFolded) {
      if (current == KeyMatch::kExact) return false;
      if (current == KeyMatch::kFolded) {
        std::string& taken = FoldedKey(field);
        if (key > taken) return false;
        taken = key;
      } else {
        folded_keys_.emplace_back(field, std::string(key));
      }
    }
    current = match;
    return true;
  }
  // Whether the field already holds a value read from this object.
  bool Taken(size_t field) const { return matches_[field] != KeyMatch::kNone; }

 private:
  std::string& FoldedKey(size_t field) {
    for (auto& [index, key] : folded_keys_) {
      if (index == field) return key;
    }
    return folded_keys_.emplace_back(field, std::string()).second;
  }

  std::array<KeyMatch, N> matches_{};
  std::vector<std::pair<size_t, std::string>> folded_keys_;  // rare: only folded matches
};

template <reflect::Record T>
Outcome DecodeValue(JsonReader& r, T& out) {
  if (r.TryNull()) return {};
  if (r.Peek() != ValueKind::kObject) {
    return SkipAndFail(r, fmt::format("cannot decode a non-object as {}", T::kTypeName));
  }
  using Table = FieldTable<T>;
  const Table& table = Table::Get();
  KeyChoice<Table::kSize> choice;
  std::map<size_t, Failure> failures;  // by field; the first declared one is reported
  std::string scratch;
  std::string_view key;
  r.EnterObject();
  while (r.NextMember(key, scratch)) {
    // Usually one field matches; should several, each reads the value from where it starts.
    const JsonReader value_start = r.Fork();
    bool read = false;
    table.ForEachMatch(key, [&](size_t field, KeyMatch match) {
      const bool reset = choice.Taken(field);
      if (!choice.Take(field, match, key)) return;
      JsonReader again = value_start;
      JsonReader& reader = read ? again : r;
      Outcome outcome = table[field].decode(reader, out, reset);
      read = true;
      if (outcome) {
        if (reset) failures.erase(field);
      } else {
        failures.insert_or_assign(field, std::move(outcome.error()));
      }
    });
    if (!read) r.Skip();
  }
  if (failures.empty()) return {};
  auto& [field, failure] = *failures.begin();
  return AtField(std::unexpected(std::move(failure)), table[field].key);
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

template <reflect::Record T>
Outcome EncodeValue(Writer& w, const T& v) {
  w.Raw('{');
  bool first = true;
  Outcome result;
  reflect::ForEachFlatField<T>([&](const auto& field) {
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
