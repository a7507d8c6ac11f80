// internal/utils/interpolations/interpolation.hpp
//
// Variables referred to by name inside service texts (environment values, commands, file
// contents, health-check commands, backup settings), written as %NAME% where NAME is one or
// more of A-Z, a-z, 0-9 and "_". Placeholders are matched left to right without overlap, so
// "%%A%" holds the placeholder "%A%" after a lone "%".
//
// An Interpolation is an ordered list of variables; a key may repeat and entries are never
// removed or reordered. Every Add appends, then runs one resolution pass over all values
// against a look-up taken before the pass in which the last entry of a key wins: a known name
// is replaced even by an empty value, an unknown one is left as written, and replacements are
// not scanned again. A reference to a later variable therefore resolves when it arrives, and
// chains resolve one level per Add.
//
// Values must not grow without bound, as a variable that refers to itself would make them
// (PATH=%PATH%:/x doubles at every pass, and so does every value that refers to it):
//   - the pass leaves %N% as written when the look-up's value of N itself holds %N%; a cycle
//     such as A=%B%x, B=%A%y turns into two such values after one pass and then stays;
//   - no value grows past kMaxValueSize: a placeholder stays as written where its replacement
//     would take the value past that size (a cycle of three or more never folds into itself).
// Values without such references resolve exactly as described above.
//
// Get and ComputeText read the first entry of a key; ComputeText also keeps a placeholder
// whose value is empty. Not thread-safe; each service builds and uses its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::interpolations {

struct InterpolationKeyValues {
  std::string Key;
  std::string Value;
};

class Interpolation {
 public:
  static constexpr size_t kMaxValueSize = size_t{1} << 20;  // 1 MiB

  static Interpolation New() { return Interpolation(); }

  // Appends the variable, then resolves references across all values once.
  void Add(std::string key, std::string value);
  // The value of the first entry with `key`, or the empty text.
  std::string Get(std::string_view key) const;
  // `text` with each placeholder whose first entry has a non-empty value replaced by it.
  std::string ComputeText(std::string_view text) const;

  const std::vector<InterpolationKeyValues>& KeyValues() const { return key_values_; }

 private:
  void InterpolateKeyValues();
  const InterpolationKeyValues* First(std::string_view key) const;

  std::vector<InterpolationKeyValues> key_values_;
};

}  // namespace kestovan::interpolations
