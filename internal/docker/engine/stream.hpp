// internal/docker/engine/stream.hpp
//
// The two framings the engine uses for long answers:
//   - JSON lines (image pull progress, events): one JSON object per line, fed to LineSplitter
//     piece by piece as the bytes arrive;
//   - multiplexed output (container logs, exec output without a terminal): frames of an 8-byte
//     header (stream kind, three zero bytes, 32-bit big-endian length) and the payload, taken
//     apart by FrameDemultiplexer, which accepts frames split anywhere across pieces, and
//     collected by OutputCollector.
// Both hold only their own buffer; not thread-safe (one reader per stream).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::docker {

class LineSplitter {
 public:
  // `on_line` gets each complete line without its "\n" (a trailing "\r" is dropped too); empty
  // lines are skipped. Returning false stops the reader: Feed then returns false at once.
  using LineFn = std::function<bool(std::string_view line)>;

  // A line longer than `max_line` bytes fails the stream instead of growing without bound.
  explicit LineSplitter(size_t max_line = 16u << 20) : max_line_(max_line) {}

  // False when `on_line` asked to stop; an error when a line outgrew the limit.
  Result<bool> Feed(std::string_view piece, const LineFn& on_line);
  // Delivers a last line that had no "\n" (the stream ended).
  Result<bool> Finish(const LineFn& on_line);

 private:
  size_t max_line_;
  std::string pending_;
};

enum class StreamKind : uint8_t { kStdin = 0, kStdout = 1, kStderr = 2, kSystemErr = 3 };

class FrameDemultiplexer {
 public:
  using FrameFn = std::function<void(StreamKind kind, std::string_view payload)>;

  // Payloads reach `on_frame` as they arrive (a long frame may come in several calls, each
  // with the frame's kind). A header with an unknown stream kind fails with
  // "Unrecognized input header: <kind>"; a kSystemErr frame is delivered like the others.
  Result<> Feed(std::string_view piece, const FrameFn& on_frame);
  // True when the stream ended between frames (not inside a header or a payload).
  bool AtFrameBoundary() const { return header_fill_ == 0 && payload_left_ == 0; }

 private:
  unsigned char header_[8] = {};
  size_t header_fill_ = 0;
  StreamKind kind_ = StreamKind::kStdout;
  uint32_t payload_left_ = 0;
};

// Output of a multiplexed stream, each kind kept up to `limit` bytes (what is not kept is
// counted in `dropped` and thrown away, so a chatty command cannot exhaust memory).
struct DemultiplexedOutput {
  std::string out;
  std::string err;
  size_t dropped = 0;
};

// Which bytes of a kind an OutputCollector keeps once it has more than its limit.
enum class Keep { kHead, kTail };

// Collects a multiplexed stream into DemultiplexedOutput, keeping of each kind its first
// (kHead) or its newest (kTail) `limit` bytes; frames of kind kSystemErr fail the stream with
// their text, as the engine means them. Given `on_stdout`, standard output is handed to it as
// it arrives instead of being kept, so a reader of any length of output holds none of it.
class OutputCollector {
 public:
  using PayloadFn = std::function<void(std::string_view payload)>;

  explicit OutputCollector(size_t limit = 1u << 20, Keep keep = Keep::kHead,
                           PayloadFn on_stdout = nullptr)
      : limit_(limit), keep_(keep), on_stdout_(std::move(on_stdout)) {}
  Result<> Feed(std::string_view piece);
  // The collected output, or the error of the stream (a cut frame, a system error frame).
  Result<DemultiplexedOutput> Finish();

 private:
  void Append(std::string& sink, std::string_view payload);
  // Keeps the newest `limit_` bytes of `sink` (kTail), counting the rest as dropped.
  void TrimToTail(std::string& sink);

  size_t limit_;
  Keep keep_;
  PayloadFn on_stdout_;
  FrameDemultiplexer demux_;
  DemultiplexedOutput output_;
  std::string system_error_;
  std::optional<Error> error_;
};

// Takes a whole multiplexed answer apart (container logs).
Result<DemultiplexedOutput> Demultiplex(std::string_view raw, size_t limit = SIZE_MAX);

}  // namespace kestovan::docker
