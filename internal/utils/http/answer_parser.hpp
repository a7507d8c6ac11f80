// internal/utils/http/answer_parser.hpp
//
// The reading side of an HTTP/1.1 (or 1.0) answer, as a push parser: the caller feeds it the
// bytes as they arrive, cut anywhere, and it says what they complete, step by step. It skips
// interim (1xx) answers, joins folded header lines with a blank, gives a status line without a
// reason phrase the standard one, and frames the body by the chunked coding (trailers read and
// dropped), by Content-Length, or by the end of the connection. The answers to HEAD, 204 and
// 304 have no body. Body pieces are views into the bytes fed, never copies.
//
// The header section (interim answers and trailers count too) is bounded by kHeadLimit, so a
// peer cannot grow it without end; an answer that breaks the framing is an error, and so is a
// connection that ends before the answer does.
//
// One parser reads one answer. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::http {

inline constexpr size_t kHeadLimit = 256u << 10;

class AnswerParser {
 public:
  enum class Event {
    kNeedMore,  // every byte given was used: give more, or Close at the end of the stream
    kHead,      // the final answer's status line and headers are complete: see head()
    kBody,      // a piece of the body: Step::body
    kEnd,       // the answer is complete; bytes after it belong to no answer
  };
  struct Step {
    Event event;
    size_t used = 0;  // the bytes of the input this step took, from its start
    std::string_view body{};
  };

  // `head_request`: the answer to a HEAD request, which has no body whatever its headers say.
  explicit AnswerParser(bool head_request) : head_request_(head_request) {}

  // The next step from the start of `input`. kNeedMore takes all of it; kEnd takes nothing more
  // (and comes again on every later call).
  Result<Step> Next(std::string_view input);
  // The connection ended: fine when that completes the answer (a body that lasts until the
  // close, or an answer already complete), else the error of a cut answer.
  Result<> Close();

  // From kHead on: the status, the reason phrase and the headers (the body stays empty).
  Response& head() { return head_; }
  // From kHead on: the body's length when Content-Length gave it.
  std::optional<uint64_t> BodyLength() const { return body_length_; }
  // After kEnd: whether the connection may carry another request. HTTP/1.1 keeps it unless
  // either side said "Connection: close"; HTTP/1.0 only with "Connection: keep-alive"; a body
  // delimited by the close never does.
  bool KeepAlive() const { return state_ == State::kDone && keep_alive_; }

 private:
  enum class State {
    kStatusLine,
    kHeaderLine,
    kBodyLength,
    kBodyToClose,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailerLine,
    kDone,
  };
  // The next whole line of `input` (its end of line removed), or nullopt when it has none yet,
  // in which case the part seen is kept; `used` counts what was taken either way.
  Result<std::optional<std::string_view>> TakeLine(std::string_view input, size_t& used);
  // Takes a whole line in the present state: an event when it completes one.
  Result<std::optional<Event>> OnLine(std::string_view line);
  Result<> OnStatusLine(std::string_view line);
  void OnHeaderLine(std::string_view line);
  Result<std::optional<Event>> OnEndOfHead();
  Result<> ChooseFraming();

  const bool head_request_;
  State state_ = State::kStatusLine;
  std::string partial_line_;  // a line cut by the end of an input
  size_t section_bytes_ = 0;  // of the header section or the trailers so far
  Response head_{};
  int minor_version_ = 1;
  bool keep_alive_ = false;
  std::optional<uint64_t> body_length_;
  uint64_t remaining_ = 0;  // of the body or of the present chunk
  bool any_byte_ = false;
};

}  // namespace kestovan::http
