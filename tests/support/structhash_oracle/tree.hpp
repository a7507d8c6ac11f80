// tests/support/structhash_oracle/tree.hpp
//
// The generic tree of the structure hash's conversion rules, built as a value: null, boolean,
// signed and unsigned 64-bit integers, double-precision numbers, text, lists and maps keyed by
// text. The hash writes its CBOR straight from the records; tests build this tree with the
// reference builder (tree_builder.hpp) and compare encodings, so the two readings of the rules
// check each other.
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

namespace kestovan::structhash::oracle {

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

}  // namespace kestovan::structhash::oracle
