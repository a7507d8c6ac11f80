#include "internal/utils/structhash/struct_hash.hpp"

#include <xxhash.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "internal/utils/structhash/cbor.hpp"

namespace kestovan::structhash {

void SortList(List& list) {
  if (list.size() < 2) return;
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keyed.emplace_back(EncodeCanonical(list[i]), i);
  // std::string compares bytes as unsigned, and a proper prefix sorts first.
  std::sort(keyed.begin(), keyed.end());
  List sorted;
  sorted.reserve(list.size());
  for (auto& [encoding, index] : keyed) sorted.push_back(std::move(list[index]));
  list = std::move(sorted);
}

Tree FromJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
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
    default:  // null; binary and discarded values never come out of a parsed document
      return nullptr;
  }
}

uint64_t HashTree(const Tree& tree) {
  const std::string bytes = EncodeCanonical(tree);
  return XXH64(bytes.data(), bytes.size(), 0);
}

std::string_view FieldKey(std::string_view json, std::string_view declared) {
  const std::string_view key = json.substr(0, json.find(','));
  return key.empty() || key == "-" ? declared : key;
}

TreeBuilder::TreeBuilder(const std::vector<std::string>& ignorePaths) {
  for (const std::string& path : ignorePaths) {
    if (!path.empty()) ignore_.insert(path);
  }
}

}  // namespace kestovan::structhash
