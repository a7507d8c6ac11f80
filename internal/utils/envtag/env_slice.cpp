/*
 * Splits a mark such as "PORT,omitempty" into its name, "PORT", and its options.
 */
#include "internal/utils/envtag/env_slice.hpp"

namespace kestovan::envtag::internal {

EnvMark ParseMark(std::string_view mark) {
  if (mark.empty() || mark == "-") return {};
  EnvMark parsed;
  const size_t comma = mark.find(',');
  parsed.name = mark.substr(0, comma);
  // Options must match exactly and unknown ones are ignored; ",omitempty" gives an empty name with
  // omit_empty set.
  for (size_t start = comma; start != std::string_view::npos;) {
    const size_t end = mark.find(',', start + 1);
    const size_t from = start + 1;
    if (mark.substr(from, end == std::string_view::npos ? end : end - from) == "omitempty") {
      parsed.omit_empty = true;
    }
    start = end;
  }
  return parsed;
}

}  // namespace kestovan::envtag::internal
