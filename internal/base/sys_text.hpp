// internal/base/sys_text.hpp
//
// The system's texts for operating-system numbers, as its messages give them:
//   ErrnoText   "no such file or directory" for ENOENT (the errno description, first letter
//               in lower case);
//   SignalText  "interrupt", "terminated", "killed" for SIGINT, SIGTERM, SIGKILL;
//   OsError     a failed system call on a path: "open /data/x/jobId: no such file or directory".
// Thread-safe: strerrordesc_np and sigdescr_np share no buffer, unlike strerror and strsignal.
#pragma once

#include <string.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan {
namespace sys_text_internal {

inline std::string LowerFirst(const char* description, std::string_view fallback, int number) {
  if (description == nullptr) return std::string(fallback) + " " + std::to_string(number);
  std::string text = description;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

}  // namespace sys_text_internal

// "errno N" for a number without description.
inline std::string ErrnoText(int error_number) {
  return sys_text_internal::LowerFirst(::strerrordesc_np(error_number), "errno", error_number);
}

// "signal N" for a number without description.
inline std::string SignalText(int signal_number) {
  return sys_text_internal::LowerFirst(::sigdescr_np(signal_number), "signal", signal_number);
}

// Classified as kErrno with `error_number` as its code.
inline Error OsError(std::string_view op, std::string_view path, int error_number) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(error_number)), ErrorKind::kErrno,
               error_number);
}

}  // namespace kestovan
