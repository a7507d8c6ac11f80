// tests/support/structhash_oracle/tree_builder.hpp
//
// The reference form of the structure hash, kept for tests: the conversion rules of
// internal/utils/structhash/struct_hash.hpp applied by building a generic tree (tree.hpp),
// which is then encoded as canonical CBOR from the tree. The production hash writes the same
// bytes without building the tree; the property tests hold the two to each other.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/reflect/record.hpp"
#include "internal/utils/structhash/struct_hash.hpp"
#include "tests/support/structhash_oracle/tree.hpp"

namespace kestovan::structhash::oracle {

// The canonical encoding of `tree`.
std::string EncodeCanonical(const Tree& tree);

// Encoded bytes as tests show them: two hex digits a byte, separated by spaces ("a1 61 61").
std::string Hex(std::string_view bytes);

// Orders a converted list by the canonical encodings of its elements (a proper prefix first).
void SortList(List& list);

// A free-form JSON value as the tree sees it.
Tree FromJson(const nlohmann::json& value);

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
    } else {
      return std::to_string(key);
    }
  }

  std::set<std::string, std::less<>> ignore_;
  std::string path_;  // path of the value being converted; "" at the top
};

template <class T>
Tree TreeBuilder::Convert(const T& value) {
  if constexpr (std::is_same_v<T, Time>) {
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
    if constexpr (reflect::IsVector<typename T::value_type>::value) return List{};
    return nullptr;
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) return nullptr;
    return Convert(*value);
  } else if constexpr (reflect::IsVector<T>::value || internal::IsStdArray<T>::value) {
    return ConvertList(value);
  } else if constexpr (reflect::IsMap<T>::value) {
    return ConvertMap(value);
  } else {
    static_assert(reflect::Record<T>, "value kind not supported by the structure hash");
    return ConvertRecord(value);
  }
}

template <class L>
Tree TreeBuilder::ConvertList(const L& list) {
  List out;
  out.reserve(list.size());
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
  reflect::ForEachFlatField<R>([&](const auto& field) {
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

}  // namespace kestovan::structhash::oracle
