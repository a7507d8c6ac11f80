/*
 * Cuts streamed output into lines and tries each one against the patterns that still lack a value.
 * Feed carries an unfinished line over to the next call in pending_, and Finish scans what is left
 * there, so Value gives its final answer after Finish.
 */
#include "internal/docker/lifecycle/result_lines.hpp"

#include "internal/base/log.hpp"

namespace kestovan::docker {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // with its line feed

}  // namespace

// patterns_ is declared first in the class, so it is filled before the other two take their size
// from it.
ResultLineScanner::ResultLineScanner(std::vector<const RE2*> patterns)
    : patterns_(std::move(patterns)), values_(patterns_.size()), unmatched_(patterns_.size()) {}

void ResultLineScanner::Feed(std::string_view piece) {
  while (!piece.empty() && Reading()) {
    const size_t newline = piece.find('\n');
    const bool ended = newline != std::string_view::npos;
    const std::string_view part = piece.substr(0, ended ? newline : piece.size());
    // Checked before appending, so pending_ stays within the limit. With the line feed, 65,535
    // bytes make 65,536 and pass; 65,536 bytes pass only until their line feed arrives.
    if (pending_.size() + part.size() + (ended ? 1 : 0) > kMaxLine) {
      log::Print("[Docker] Error reading logs: a line is longer than 65536 bytes");
      overlong_ = true;
      pending_.clear();
      return;
    }
    if (!ended) {
      pending_.append(part);
      return;
    }
    piece.remove_prefix(newline + 1);
    // A line that lies whole in this piece is scanned in place, without a copy.
    if (pending_.empty()) {
      ScanLine(part);
      continue;
    }
    pending_.append(part);
    ScanLine(pending_);
    pending_.clear();
  }
}

void ResultLineScanner::Finish() {
  if (Reading() && !pending_.empty()) ScanLine(pending_);
  pending_.clear();
}

Result<std::string> ResultLineScanner::Value(size_t index) const {
  // A found value is looked at before the overlong flag, so a line over the limit costs only the
  // values still missing.
  if (values_[index]) return *values_[index];
  if (overlong_) return Failf("failed to get container logs");
  return Failf("value not found in container output");
}

void ResultLineScanner::ScanLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (size_t i = 0; i < patterns_.size(); ++i) {
    // The first match stands, as later lines skip a filled value. A pattern without a group is
    // never matched, which keeps Reading() true until the output ends or a line is too long.
    if (values_[i] || patterns_[i]->NumberOfCapturingGroups() < 1) continue;
    std::string value;
    if (RE2::PartialMatch(line, *patterns_[i], &value)) {
      values_[i] = std::move(value);
      --unmatched_;
    }
  }
}

}  // namespace kestovan::docker
