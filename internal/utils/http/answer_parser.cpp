#include "internal/utils/http/answer_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/base/text.hpp"
#include "internal/utils/httpstatus/reason.hpp"

namespace kestovan::http {
namespace {

// A chunk-size line is a hexadecimal number and perhaps extensions, which nobody sends long.
constexpr size_t kChunkLineLimit = 4096;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn` with each comma-separated element of the values of every header `name`.
template <class Fn>
void ForEachElement(const Headers& headers, std::string_view name, Fn&& fn) {
  for (const Header& header : headers) {
    if (!text::EqualFold(header.name, name)) continue;
    std::string_view list = header.value;
    while (!list.empty()) {
      const size_t comma = std::min(list.find(','), list.size());
      if (std::string_view element = TrimBlanks(list.substr(0, comma)); !element.empty()) {
        fn(element);
      }
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
}

std::optional<uint64_t> Number(std::string_view text, int base) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<AnswerParser::Step> AnswerParser::Next(std::string_view input) {
  any_byte_ |= !input.empty();
  size_t used = 0;
  for (;;) {
    const std::string_view rest = input.substr(used);
    switch (state_) {
      case State::kDone:
        return Step{Event::kEnd, used};
      case State::kBodyToClose:
        if (rest.empty()) return Step{Event::kNeedMore, used};
        return Step{Event::kBody, input.size(), rest};
      case State::kBodyLength:
      case State::kChunkData: {
        if (rest.empty()) return Step{Event::kNeedMore, used};
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
        remaining_ -= n;
        if (remaining_ == 0)
          state_ = state_ == State::kBodyLength ? State::kDone : State::kChunkEnd;
        return Step{Event::kBody, used + n, rest.substr(0, n)};
      }
      default: {
        size_t took = 0;
        auto line = TakeLine(rest, took);
        if (!line) return Fail(line.error());
        used += took;
        if (!*line) return Step{Event::kNeedMore, used};
        auto event = OnLine(**line);
        partial_line_.clear();
        if (!event) return Fail(event.error());
        if (*event) return Step{**event, used};
      }
    }
  }
}

Result<std::optional<std::string_view>> AnswerParser::TakeLine(std::string_view input,
                                                               size_t& used) {
  const bool chunk_line = state_ == State::kChunkSize || state_ == State::kChunkEnd;
  const size_t newline = input.find('\n');
  const size_t taken = newline == std::string_view::npos ? input.size() : newline + 1;
  if (chunk_line && partial_line_.size() + taken > kChunkLineLimit) {
    return Failf("invalid chunk size line");
  }
  if (!chunk_line && section_bytes_ + taken > kHeadLimit) {
    return Failf("the answer's header section exceeds {} bytes", kHeadLimit);
  }
  used = taken;
  if (!chunk_line) section_bytes_ += taken;
  std::string_view line = input.substr(0, taken);
  if (newline == std::string_view::npos) {
    partial_line_.append(line);
    return std::nullopt;
  }
  if (!partial_line_.empty()) {
    partial_line_.append(line);
    line = partial_line_;
  }
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Result<std::optional<AnswerParser::Event>> AnswerParser::OnLine(std::string_view line) {
  switch (state_) {
    case State::kStatusLine:
      // Blank lines before the status line are tolerated, as a reader of requests does.
      if (line.empty()) return std::nullopt;
      if (auto parsed = OnStatusLine(line); !parsed) return Fail(parsed.error());
      state_ = State::kHeaderLine;
      return std::nullopt;
    case State::kHeaderLine:
      if (line.empty()) return OnEndOfHead();
      OnHeaderLine(line);
      return std::nullopt;
    case State::kChunkSize: {
      const auto size = Number(TrimBlanks(line.substr(0, line.find(';'))), 16);
      if (!size) return Failf("invalid chunk size line");
      remaining_ = *size;
      state_ = State::kChunkData;
      if (*size == 0) {
        state_ = State::kTrailerLine;
        section_bytes_ = 0;  // the trailers have a bound of their own
      }
      return std::nullopt;
    }
    case State::kChunkEnd:
      if (!line.empty()) return Failf("a chunk is longer than its size");
      state_ = State::kChunkSize;
      return std::nullopt;
    case State::kTrailerLine:
      if (line.empty()) {
        state_ = State::kDone;
        return Event::kEnd;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Result<> AnswerParser::OnStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK": the version, three digits, then the reason phrase if any.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") ||
      !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ') {
    return Failf("the answer does not begin with an HTTP/1 status line");
  }
  const auto status = Number(line.substr(9, 3), 10);
  if (!status || (line.size() > 12 && line[12] != ' ')) {
    return Failf("the answer's status line has no valid status code");
  }
  head_ = Response{};
  minor_version_ = line[7] - '0';
  head_.status = static_cast<int>(*status);
  head_.reason = TrimBlanks(line.substr(std::min<size_t>(13, line.size())));
  return {};
}

void AnswerParser::OnHeaderLine(std::string_view line) {
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    head_.headers.back().value += ' ';
    head_.headers.back().value += TrimBlanks(line);
    return;
  }
  // A line without a colon names no header; it is skipped.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head_.headers.push_back({std::string(TrimBlanks(line.substr(0, colon))),
                           std::string(TrimBlanks(line.substr(colon + 1)))});
}

Result<std::optional<AnswerParser::Event>> AnswerParser::OnEndOfHead() {
  if (head_.status < 200) {
    state_ = State::kStatusLine;
    return std::nullopt;
  }
  if (head_.reason.empty()) head_.reason = httpstatus::StandardReason(head_.status);
  bool close = false, keep_alive = false;
  ForEachElement(head_.headers, "Connection", [&](std::string_view token) {
    close |= text::EqualFold(token, "close");
    keep_alive |= text::EqualFold(token, "keep-alive");
  });
  keep_alive_ = minor_version_ >= 1 ? !close : keep_alive && !close;
  if (auto framed = ChooseFraming(); !framed) return Fail(framed.error());
  return Event::kHead;
}

Result<> AnswerParser::ChooseFraming() {
  if (head_request_ || head_.status == 204 || head_.status == 304) {
    state_ = State::kDone;
    return {};
  }
  std::string_view last_coding;
  ForEachElement(head_.headers, "Transfer-Encoding",
                 [&](std::string_view coding) { last_coding = coding; });
  if (!last_coding.empty()) {
    // Another coding than chunked last leaves the close to end the body.
    if (text::EqualFold(last_coding, "chunked")) {
      state_ = State::kChunkSize;
    } else {
      state_ = State::kBodyToClose;
      keep_alive_ = false;
    }
    return {};
  }
  bool invalid = false;
  ForEachElement(head_.headers, "Content-Length", [&](std::string_view value) {
    const auto length = Number(value, 10);
    invalid |= !length || (body_length_ && *body_length_ != *length);
    if (length) body_length_ = length;
  });
  if (invalid) return Failf("the answer's Content-Length is invalid");
  if (!body_length_) {
    state_ = State::kBodyToClose;
    keep_alive_ = false;
    return {};
  }
  remaining_ = *body_length_;
  state_ = remaining_ == 0 ? State::kDone : State::kBodyLength;
  return {};
}

Result<> AnswerParser::Close() {
  if (state_ == State::kBodyToClose) state_ = State::kDone;
  if (state_ == State::kDone) return {};
  if (!any_byte_) return Failf("the server closed the connection without answering");
  return Failf("the server closed the connection before the end of the answer");
}

}  // namespace kestovan::http
