// internal/utils/structhash/struct_hash.hpp
//
// GetStructHash: a 64-bit content hash of a record that does not depend on the order of its
// lists and maps, with chosen field paths left out. The container engine keeps it per
// container to decide on re-creation (in hash files that outlive the process), and health
// checks and backup schedules are keyed by it: the same record must give the same number in
// every version, so every conversion rule below is part of that file format.
//
// The value is first turned into a generic tree (tree.hpp), then encoded as canonical CBOR
// (cbor.hpp) and hashed with XXH64, seed 0.
//
// Conversion rules:
//   - Records (reflect::Record) become maps with one entry per field, keyed by the field's JSON
//     key up to its first "," or, when that is empty or "-", by its declared name. Every field
//     takes part whatever its value; two fields with the same key keep the later one.
//   - Booleans, signed and unsigned integers stay what they are; float and double become
//     doubles (a float is widened exactly, so 0.1f is not 0.1); text stays text.
//   - Lists (and fixed-size arrays) are sorted by the canonical encoding of their elements; an
//     absent or empty list is the empty list.
//   - Maps keep their keys (integer keys in decimal); an absent map is null, a present empty
//     map the empty map.
//   - An empty optional or null pointer is null; a set one is followed.
//   - Points in time (openapi::Time) are the empty map, whether set or not (see Convert).
//   - Free-form JSON values: objects as maps, arrays as (sorted) lists, every number as a
//     double, texts, booleans and null.
//   - Ignore paths name fields by their keys joined with "."; list elements and map entries add
//     nothing to a path ("links.replicas" is the replicas of every link). An ignored field
//     leaves no entry at all.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/reflect/record.hpp"
#include "internal/utils/structhash/tree.hpp"
#include "pkg/externals/orchestrator/generated/time.hpp"

namespace kestovan::structhash {

// Orders a converted list by the canonical encodings of its elements (a proper prefix first).
void SortList(List& list);

// A free-form JSON value as the tree sees it.
Tree FromJson(const nlohmann::json& value);

// XXH64 (seed 0) of the canonical encoding of `tree`.
uint64_t HashTree(const Tree& tree);

// The key a record field is hashed under.
std::string_view FieldKey(std::string_view json, std::string_view declared);

namespace internal {

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
inline constexpr bool kUnsupported = false;

}  // namespace internal

// Builds trees at a path, checking each record field's path against the ignore set.
class TreeBuilder {
 public:
  explicit TreeBuilder(const std::vector<std::string>& ignorePaths);

  template <class T>
  Tree Convert(const T& value);

 private:
  template <class L>
  Tree ConvertList(const L& list);
  template <class M>
  Tree ConvertMap(const M& map);
  template <class R>
  Tree ConvertRecord(const R& record);

  template <class K>
  static std::string KeyText(const K& key) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return std::string(std::string_view(key));
    } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
      return std::to_string(key);
    } else {
      static_assert(internal::kUnsupported<K>, "map key kind not supported by the structure hash");
    }
  }

  std::set<std::string, std::less<>> ignore_;
  std::string path_;  // path of the value being converted; "" at the top
};

template <class T>
Tree TreeBuilder::Convert(const T& value) {
  if constexpr (std::is_same_v<T, openapi::Time>) {
    // A point in time hashes as a record without fields, the empty map (0xa0), whether set or
    // not: a cron reschedule (nextRunAt) or a secret refresh (lastRefreshSecret) alone must
    // never re-create a container. This is part of the hash-file format; changing it changes
    // the hash of every service.
    return Map{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return FromJson(value);
  } else if constexpr (reflect::IsOptional<T>::value) {
    if (value.has_value()) return Convert(*value);
    // An absent list is the empty list like an empty one; anything else absent is null.
    if constexpr (reflect::IsVector<typename T::value_type>::value) return List{};
    return nullptr;
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) return nullptr;
    return Convert(*value);
  } else if constexpr (reflect::IsVector<T>::value || internal::IsStdArray<T>::value) {
    return ConvertList(value);
  } else if constexpr (reflect::IsMap<T>::value) {
    return ConvertMap(value);
  } else if constexpr (reflect::Record<T>) {
    return ConvertRecord(value);
  } else {
    static_assert(internal::kUnsupported<T>, "value kind not supported by the structure hash");
  }
}

template <class L>
Tree TreeBuilder::ConvertList(const L& list) {
  List out;
  out.reserve(list.size());
  // The element type is named so that std::vector<bool> references convert as booleans.
  for (const auto& element : list) out.push_back(Convert<typename L::value_type>(element));
  SortList(out);
  return out;
}

template <class M>
Tree TreeBuilder::ConvertMap(const M& map) {
  Map out;
  for (const auto& [key, element] : map) out.insert_or_assign(KeyText(key), Convert(element));
  return out;
}

template <class R>
Tree TreeBuilder::ConvertRecord(const R& record) {
  Map out;
  reflect::ForEachField<R>([&](const auto& field) {
    const std::string_view key = FieldKey(field.json, field.name);
    const size_t parent = path_.size();
    if (!path_.empty()) path_.push_back('.');
    path_.append(key);
    if (!ignore_.contains(path_))
      out.insert_or_assign(std::string(key), Convert(field.Get(record)));
    path_.resize(parent);
  });
  return out;
}

// The structure hash of `value` (a record, or a pointer or optional holding one) with the
// fields at `ignorePaths` left out; empty paths are skipped. The error is kept for callers'
// sake: with the kinds above the encoding cannot fail.
template <class T>
Result<uint64_t> GetStructHash(const T& value, const std::vector<std::string>& ignorePaths = {}) {
  TreeBuilder builder(ignorePaths);
  return HashTree(builder.Convert(value));
}

}  // namespace kestovan::structhash
