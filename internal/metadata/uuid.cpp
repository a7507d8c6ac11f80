/*
 * Offers a strict and a loose uuid test, each with a wrapper that turns a refusal into an error
 * quoting the value.
 */
#include "internal/metadata/uuid.hpp"

#include "internal/base/text.hpp"

namespace kestovan::metadata {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsUuid(std::string_view value) {
  if (value.size() != 36) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 8+5=13, 18 and 23, leaving 24 to 35 for
    // the last 12 digits.
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? value[i] != '-' : !IsHexDigit(value[i])) return false;
  }
  return true;
}

Result<void> CheckUuid(std::string_view what, std::string_view value) {
  if (!IsUuid(value)) return Failf("invalid {} {}", what, text::Quote(value));
  return {};
}

bool IsUuidForm(std::string_view value) {
  // Without this the loop would accept the empty text, having found no bad character.
  if (value.empty()) return false;
  for (char c : value) {
    if (!IsHexDigit(c) && c != '-') return false;
  }
  return true;
}

Result<void> CheckUuidForm(std::string_view what, std::string_view value) {
  if (!IsUuidForm(value)) return Failf("invalid {} {}", what, text::Quote(value));
  return {};
}

}  // namespace kestovan::metadata
