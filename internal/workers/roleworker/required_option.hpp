// internal/workers/roleworker/required_option.hpp
//
// The identity options a host role cannot run without (--environment-group-uuid,
// --instance-uuid): checked by the role's NewWorker before it builds anything.
#pragma once

#include <string>

namespace kestovan::roleworker {

// When `value` is empty, logs "missing required '--<option>' argument" and ends the process
// with status 1.
void RequireOption(const std::string& value, const char* option);

}  // namespace kestovan::roleworker
