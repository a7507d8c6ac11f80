// internal/utils/httpserver/message.hpp
//
// The HTTP/1.1 messages of the worker's small servers, as bytes: the parse of a request head
// (request line and header fields, up to and with the blank line) and the encoding of an
// answer. Pure functions of their input; the server (server.hpp) moves the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::httpserver {

struct Request {
  std::string method{};
  std::string path{};  // the target's path, percent-decoded, without its query
  // In the order sent, each value without the blanks around it.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct Response {
  int status = 200;
  std::string contentType{};  // no Content-Type field when empty
  std::string body{};
};

struct RequestHead {
  Request request{};
  size_t contentLength = 0;  // the body bytes that follow the head
};

// Parses `head`. A fault is an HttpStatusError whose code is the status to answer: 400 for a
// malformed head, 501 for a transfer coding (only Content-Length bodies are read).
Result<RequestHead> ParseRequestHead(std::string_view head);

// The answer's bytes: status line with the standard reason, Content-Type, Content-Length,
// "Connection: close", then the body unless `withBody` is false (the answer to HEAD).
std::string EncodeResponse(const Response& response, bool withBody);

// A plain-text answer of `status` that says the status itself ("404 Not Found\n").
Response StatusResponse(int status);

}  // namespace kestovan::httpserver
