// config/embed.hpp
//
// The built-in file sets of the worker, compiled into the binary from the directories
// "config/envoy", "config/lb", "config/monitoring", "config/spire" and "config/wireguard".
// Callers name a set by its directory and a file by its name within the set. Thread-safe:
// everything here is constant data.
#pragma once

#include <optional>
#include <string_view>

#include "config/file_set.hpp"

namespace kestovan::embed {

// The set of that directory ("config/lb"); an unknown name gives an empty set.
const FileSet& Set(std::string_view name);

// The bytes of `fileName` in the set `set`, or nullopt.
std::optional<std::string_view> Find(std::string_view set, std::string_view fileName);

}  // namespace kestovan::embed
