/*
 * Accepts or refuses one string as a path component by scanning its characters, and quotes a
 * refused value in the error.
 */
#include "internal/metadata/path_component.hpp"

#include "internal/base/text.hpp"

namespace kestovan::metadata {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool MatchesNameGrammar(std::string_view value) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (value.empty() || !IsAlnum(value.front())) return false;
  for (char c : value.substr(1)) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<void> CheckPathComponent(std::string_view what, std::string_view value) {
  if (!MatchesNameGrammar(value)) return Failf("invalid {} {}", what, text::Quote(value));
  return {};
}

}  // namespace kestovan::metadata
