// internal/utils/httpstatus/reason.hpp
//
// The standard reason phrase of an HTTP status code ("Not Found" for 404): what the server
// writes in its status lines, and what the client shows for an answer whose status line has
// none. Covers the codes the worker sends or meets; an empty text for any other.
#pragma once

#include <string_view>

namespace kestovan::httpstatus {

std::string_view StandardReason(int status);

}  // namespace kestovan::httpstatus
