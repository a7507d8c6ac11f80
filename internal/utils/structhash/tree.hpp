// internal/utils/structhash/tree.hpp
//
// The generic tree a value is turned into before it is hashed: null, boolean, signed and
// unsigned 64-bit integers, double-precision numbers, text, lists and maps keyed by text.
// Every hashed value, whatever its record type, reaches the encoder in this form, so the
// hash depends only on these kinds and never on C++ types.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestovan::structhash {

struct Tree;
using List = std::vector<Tree>;
// Key order here is irrelevant: the encoder writes entries in canonical order.
using Map = std::map<std::string, Tree>;

struct Tree {
  using Value =
      std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, List, Map>;

  Value value = nullptr;

  Tree() = default;
  template <class V>
  requires(!std::same_as<std::remove_cvref_t<V>, Tree> && std::constructible_from<Value, V&&>)
      Tree(V&& v)
      : value(std::forward<V>(v)) {}

  bool operator==(const Tree&) const = default;
};

}  // namespace kestovan::structhash
