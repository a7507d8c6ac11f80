/*
 * Cuts a stream that arrives in arbitrary pieces into lines or frames, carrying an unfinished
 * line, header or payload over to the next Feed. OutputCollector runs its pieces through a
 * FrameDemultiplexer and sorts the payloads by stream kind under a size limit. Finish comes once,
 * after the last piece.
 */
#include "internal/docker/engine/stream.hpp"

#include <algorithm>
#include <optional>

namespace kestovan::docker {

namespace {

std::string_view TrimLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Result<bool> LineSplitter::Feed(std::string_view piece, const LineFn& on_line) {
  while (!piece.empty()) {
    auto newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      // The limit is checked before appending, so pending_ never outgrows max_line_.
      if (pending_.size() + piece.size() > max_line_) {
        return Failf("stream line longer than {} bytes", max_line_);
      }
      pending_.append(piece);
      return true;
    }
    std::string_view line = piece.substr(0, newline);
    piece.remove_prefix(newline + 1);
    if (!pending_.empty()) {
      if (pending_.size() + line.size() > max_line_) {
        return Failf("stream line longer than {} bytes", max_line_);
      }
      pending_.append(line);
      // pending_ is emptied before the callback runs; the line it receives views the local string
      // and is valid only during the call.
      std::string whole = std::move(pending_);
      pending_.clear();
      line = TrimLineEnd(whole);
      // Blank lines are skipped. A false from the callback ends the feed, and the rest of the
      // piece is discarded.
      if (!line.empty() && !on_line(line)) return false;
      continue;
    }
    if (line.size() > max_line_) return Failf("stream line longer than {} bytes", max_line_);
    line = TrimLineEnd(line);
    if (!line.empty() && !on_line(line)) return false;
  }
  return true;
}

Result<bool> LineSplitter::Finish(const LineFn& on_line) {
  // Delivers a last line that had no newline.
  std::string last = std::move(pending_);
  pending_.clear();
  std::string_view line = TrimLineEnd(last);
  if (line.empty()) return true;
  return on_line(line);
}

Result<> FrameDemultiplexer::Feed(std::string_view piece, const FrameFn& on_frame) {
  while (!piece.empty()) {
    // Zero means a header is due, so a frame with an empty payload leads straight to the next
    // header without a callback.
    if (payload_left_ == 0) {
      size_t take = std::min(sizeof header_ - header_fill_, piece.size());
      std::copy_n(piece.data(), take, header_ + header_fill_);
      header_fill_ += take;
      piece.remove_prefix(take);
      // A partial header stays in header_ until the next piece completes it.
      if (header_fill_ < sizeof header_) return {};
      header_fill_ = 0;
      if (header_[0] > static_cast<unsigned char>(StreamKind::kSystemErr)) {
        return Failf("Unrecognized input header: {}", header_[0]);
      }
      kind_ = static_cast<StreamKind>(header_[0]);
      // The length is big-endian: bytes 0, 0, 1, 2 give 258.
      payload_left_ = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) |
                      (uint32_t{header_[6]} << 8) | uint32_t{header_[7]};
      continue;
    }
    size_t take = std::min<size_t>(payload_left_, piece.size());
    // A payload split across pieces reaches the callback in several parts.
    on_frame(kind_, piece.substr(0, take));
    payload_left_ -= static_cast<uint32_t>(take);
    piece.remove_prefix(take);
  }
  return {};
}

Result<> OutputCollector::Feed(std::string_view piece) {
  // A framing error is kept, because the position in the stream is lost after it; later calls
  // repeat it.
  if (error_) return Fail(*error_);
  auto fed = demux_.Feed(piece, [this](StreamKind kind, std::string_view payload) {
    std::string* sink = nullptr;
    switch (kind) {
      case StreamKind::kStdout:
        // Output handed to the callback is neither stored nor counted against the limit.
        if (on_stdout_) {
          on_stdout_(payload);
          return;
        }
        sink = &output_.out;
        break;
      case StreamKind::kStderr:
        sink = &output_.err;
        break;
      case StreamKind::kSystemErr:
        system_error_.append(payload.substr(0, std::min(payload.size(), size_t{64} << 10)));
        return;
      case StreamKind::kStdin:
        return;
    }
    Append(*sink, payload);
  });
  if (!fed) error_ = fed.error();
  return fed;
}

void OutputCollector::Append(std::string& sink, std::string_view payload) {
  if (keep_ == Keep::kHead) {
    // With limit 10, 8 bytes held and 5 arriving, 2 are kept and 3 counted as dropped.
    size_t room = limit_ > sink.size() ? limit_ - sink.size() : 0;
    size_t keep = std::min(room, payload.size());
    sink.append(payload.substr(0, keep));
    output_.dropped += payload.size() - keep;
    return;
  }
  // The oldest bytes go once the sink holds twice the limit, so each byte moves at most once
  // more and no more than twice the limit is ever held; Finish cuts the rest.
  if (payload.size() > limit_) {
    // With limit 10, 4 bytes held and 15 arriving, 9 are dropped and the last 10 kept.
    output_.dropped += sink.size() + payload.size() - limit_;
    sink.assign(payload.substr(payload.size() - limit_));
    return;
  }
  sink.append(payload);
  // With limit 10, 20 bytes stay untouched, while 21 are cut to the last 10.
  if (sink.size() > 2 * limit_) TrimToTail(sink);
}

void OutputCollector::TrimToTail(std::string& sink) {
  if (sink.size() <= limit_) return;
  output_.dropped += sink.size() - limit_;
  sink.erase(0, sink.size() - limit_);
}

// A framing error wins over a system error message, and that over a cut-off frame. Success moves
// the output out of the collector.
Result<DemultiplexedOutput> OutputCollector::Finish() {
  if (error_) return Fail(*error_);
  if (!system_error_.empty()) return Fail(Error(system_error_));
  if (!demux_.AtFrameBoundary()) return Failf("multiplexed stream ended inside a frame");
  TrimToTail(output_.out);
  TrimToTail(output_.err);
  return std::move(output_);
}

// Needs the complete stream in raw; limit applies to stdout and stderr separately.
Result<DemultiplexedOutput> Demultiplex(std::string_view raw, size_t limit) {
  OutputCollector collector(limit);
  if (auto fed = collector.Feed(raw); !fed) return Fail(fed.error());
  return collector.Finish();
}

}  // namespace kestovan::docker
