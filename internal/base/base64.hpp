// internal/base/base64.hpp
//
// Base64 (RFC 4648) as the worker meets it: the orchestrator sends file contents, certificates
// and keys in the standard alphabet with "=" padding, wrapped or not; the engine takes its
// registry credentials in the URL-safe alphabet with padding.
//   EncodeStd  standard alphabet, padded;
//   EncodeUrl  "-" and "_" for "+" and "/", padded when `pad`;
//   DecodeStd  standard alphabet with padding; line breaks ("\r", "\n") are skipped anywhere.
//              Any other character outside the alphabet, a misplaced "=" or a truncated group
//              fails with "illegal base64 data at input byte N", N the offset of the first
//              bad byte (the length of the text for a truncated group).
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::base64 {

std::string EncodeStd(std::string_view bytes);
std::string EncodeUrl(std::string_view bytes, bool pad);
Result<std::string> DecodeStd(std::string_view text);

}  // namespace kestovan::base64
