// internal/base/log.hpp
//
// The process-wide logger: every line goes to standard error in one write(2), prefixed with
// the local time as "YYYY/MM/DD HH:MM:SS ". A newline is added only when the message lacks
// one. A message is always one line: control characters inside it (CR, LF, ESC, ...; a tab
// stays) are written as escapes ("\r", "\n", "\x1b"), so a value from outside cannot forge
// a line of its own. Thread-safe; lines of concurrent tasks never interleave. Messages are the
// system's own texts; never pass a secret (token, key, password) into them.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kestovan::log {

void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Tests only: receives each message (escaped, without the time prefix and the final newline)
// instead of standard error.
// Pass nullptr to restore standard error.
void SetSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace kestovan::log
