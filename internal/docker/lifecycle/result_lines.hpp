// internal/docker/lifecycle/result_lines.hpp
//
// Result lines: values a one-shot container prints on its standard output, each picked by a
// regular expression with one capture group from the first line of the whole output that the
// expression matches. The output is fed piece by piece as it streams from the engine (a line
// may be split anywhere across pieces); only the line being read and the values found are held,
// so an output of any length takes bounded memory, and reading stops once every value is found.
//
// Lines end at "\n" (a "\r" before it is dropped). A line may take 65,536 bytes with its "\n":
// a longer one ends the reading ("[Docker] Error reading logs: ..." is logged), and every value
// not found before it fails with "failed to get container logs".
// Not thread-safe: one output per scanner.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::docker {

class ResultLineScanner {
 public:
  // One value per pattern, asked for by its position; the patterns outlive the scanner. With no
  // pattern the output is not read at all.
  explicit ResultLineScanner(std::vector<const RE2*> patterns);

  void Feed(std::string_view piece);
  // Reads the last line when the output did not end with "\n".
  void Finish();

  // Capture group 1 of pattern `index` on its first matching line (possibly empty); "value not
  // found in container output" when no line matched.
  Result<std::string> Value(size_t index) const;

 private:
  bool Reading() const { return !overlong_ && unmatched_ > 0; }
  void ScanLine(std::string_view line);

  std::vector<const RE2*> patterns_;
  std::vector<std::optional<std::string>> values_;
  size_t unmatched_;
  std::string pending_;  // the start of a line split across pieces
  bool overlong_ = false;
};

}  // namespace kestovan::docker
