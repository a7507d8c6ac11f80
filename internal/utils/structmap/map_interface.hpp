// internal/utils/structmap/map_interface.hpp
//
// Reads one value of a free-form JSON object (git credentials, private registry settings) as
// text. The empty text when the object is absent (null, or not an object at all), when the key
// is missing or holds null, or when it holds an array; otherwise the value's plain form: a
// text as it is, a boolean "true"/"false", an integer in decimal ("5", "1234567"), any other
// number in its shortest form ("0.5", "1e+06"), a nested object as "map[k:v ...]".
// Pure; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestovan::structmap {

std::string MapInterfaceToString(const nlohmann::json& object, std::string_view key);

}  // namespace kestovan::structmap
