/*
 * Reads one entry of a JSON object as plain text. MapInterfaceToString picks the entry and turns
 * the cases without a usable value into empty text, and PlainText renders the rest, calling itself
 * for nested lists and objects.
 */
#include "internal/utils/structmap/map_interface.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace kestovan::structmap {
namespace {

// The plain text form of a value found inside the object ("%v").
std::string PlainText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return std::string(text::FormatBool(value.get<bool>()));
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", value.get<int64_t>());
    // Kept apart from the signed case so that numbers above the int64_t maximum print unchanged.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return text::FormatFloat(value.get<double>());
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& item : value) {
        if (out.size() > 1) out += ' ';
        out += PlainText(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      for (const auto& [key, item] : value.items()) {  // keys in sorted order
        // The opening "map[" is four characters, so a longer text means an entry precedes:
        // {"a":1,"b":null} gives "map[a:1 b:<nil>]".
        if (out.size() > 4) out += ' ';
        out += key + ":" + PlainText(item);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace

std::string MapInterfaceToString(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  // Null and lists give empty text only here; nested inside an object they print as "<nil>" and
  // "[...]".
  if (it == object.end() || it->is_null() || it->is_array()) return "";
  return PlainText(*it);
}

}  // namespace kestovan::structmap
