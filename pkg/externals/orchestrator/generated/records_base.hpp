// pkg/externals/orchestrator/generated/records_base.hpp
//
// The field types shared by every orchestrator record, chosen so that the wire codec and the
// structure hash can tell apart what the peers tell apart:
//   - `float` for the 32-bit floats of the interface (never double: their wire text and their
//     hash are those of the 32-bit value), int32_t / int64_t exactly as declared;
//   - StrMap / StrMapMap: a map is std::optional so that an absent (or null) map stays distinct
//     from an empty one; received null values inside a map become "" (or an empty inner map);
//   - StrList / List<T>: a list does not tell absent from empty. Received null, absent and []
//     all give the empty list; a required empty list is sent as null and an optional one is
//     left out. No request needs to send [] (the callers send a list only when it has entries);
//   - Json: a free-form JSON object kept as received (null when absent);
//   - Time: a point in time (internal/base/time.hpp), zero when absent.
// Enumerations are plain texts (std::string aliases) with the values the worker compares as
// constants, so unknown values are carried, hashed and sent back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/reflect/record.hpp"

namespace kestovan::openapi {

using StrList = std::vector<std::string>;
template <class T>
using List = std::vector<T>;
using StrMap = std::optional<std::map<std::string, std::string>>;
using StrMapMap = std::optional<std::map<std::string, std::map<std::string, std::string>>>;
using Json = nlohmann::json;

// The field flags, as every record declaration spells them.
using reflect::kOptional;
using reflect::kRequired;

}  // namespace kestovan::openapi
