/*
 * Encodes trees as canonical CBOR and builds trees from JSON values. The encoder puts map entries
 * in order itself but writes lists as they stand, so a list has to go through SortList before it
 * is encoded. SortList in turn uses EncodeCanonical to get its sort keys, and FromJson sorts each
 * array from the innermost outwards.
 */
#include "tests/support/structhash_oracle/tree_builder.hpp"

#include <algorithm>
#include <utility>

#include "internal/utils/structhash/cbor.hpp"

namespace kestovan::structhash::oracle {
namespace {

// A visitor with one overload for each alternative of Tree::Value. It appends to the caller's
// string, and lists and maps recurse by visiting their elements with the same object.
struct Encoder {
  std::string& out;

  void operator()(std::nullptr_t) const { cbor::WriteNull(out); }
  void operator()(bool value) const { cbor::WriteBool(out, value); }
  void operator()(uint64_t value) const { cbor::WriteUnsigned(out, value); }
  void operator()(int64_t value) const { cbor::WriteSigned(out, value); }
  void operator()(double value) const { cbor::WriteDouble(out, value); }
  void operator()(const std::string& text) const { cbor::WriteText(out, text); }
  void operator()(const List& list) const {
    cbor::WriteHead(out, cbor::kArray, list.size());
    for (const Tree& element : list) std::visit(*this, element.value);
  }
  void operator()(const Map& map) const {
    // Sorts pointers, so no subtree is copied; they stay valid because the map is not changed
    // meanwhile.
    std::vector<const Map::value_type*> entries;
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return cbor::CanonicalKeyLess(a->first, b->first);
    });
    cbor::WriteHead(out, cbor::kMap, map.size());
    for (const auto* entry : entries) {
      (*this)(entry->first);
      std::visit(*this, entry->second.value);
    }
  }
};

}  // namespace

std::string EncodeCanonical(const Tree& tree) {
  std::string out;
  std::visit(Encoder{out}, tree.value);
  return out;
}

// Each element is encoded once and paired with its index, so the sort does not encode again at
// every comparison. Elements with equal encodings fall back to the index and keep their order;
// duplicates are not removed.
void SortList(List& list) {
  if (list.size() < 2) return;
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keyed.emplace_back(EncodeCanonical(list[i]), i);
  // std::string compares bytes as unsigned, and a proper prefix sorts first.
  std::sort(keyed.begin(), keyed.end());
  List sorted;
  sorted.reserve(list.size());
  // The indexes refer to the original positions, so elements move into a second list; moving them
  // within `list` would make later indexes wrong.
  for (auto& [encoding, index] : keyed) sorted.push_back(std::move(list[index]));
  list = std::move(sorted);
}

Tree FromJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      // JSON integers become doubles, so 1 and 1.0 give equal trees. Beyond 2^53 neighbours can
      // merge: 9007199254740993 turns into 9007199254740992.
      return static_cast<double>(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::array: {
      List list;
      list.reserve(value.size());
      for (const auto& element : value) list.push_back(FromJson(element));
      SortList(list);
      return list;
    }
    case nlohmann::json::value_t::object: {
      Map map;
      for (const auto& [key, element] : value.items()) map.emplace(key, FromJson(element));
      return map;
    }
    default:
      // Takes JSON null, and also the binary and discarded kinds, which have no form of their own
      // in the tree.
      return nullptr;
  }
}

TreeBuilder::TreeBuilder(const std::vector<std::string>& ignorePaths) {
  for (const std::string& path : ignorePaths) {
    // Empty entries are dropped, and repeated paths merge in the set.
    if (!path.empty()) ignore_.insert(path);
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps the shift from giving a negative index for bytes of 0x80 and
  // above: 0xa1 splits into 10 and 1, giving "a1".
  for (unsigned char byte : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

}  // namespace kestovan::structhash::oracle
