// internal/base/text.hpp
//
// The system's text forms of values, as its messages, files and reports spell them:
//   Quote        "%q": a double-quoted text with Go-style escapes (\n, \t, \", \\, \xNN for a
//                byte that is not valid UTF-8, \u00NN for other control characters);
//   FormatBool   "%t": true / false;
//   FormatFloat  "%v" of a number: the shortest text that reads back to the same value,
//                in exponent form ("1e+06", "1e-05") when the exponent is < -4 or >= 6;
//   FormatDuration  a duration as "15m0s", "1h0m0s", "1.5s", "250ms", "0s";
//   FormatList   "[a b]";  FormatMap  "map[k:v]" with the keys in sorted order;
//   TrimSpace    the text without leading and trailing ASCII white space;
//   EqualFold    equality of two texts with ASCII letters compared without regard to case.
// Pure functions; thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::text {

std::string Quote(std::string_view s);

inline std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

// "%v" of a floating-point number: shortest round-trip digits; exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1.5e-05"), plain otherwise ("123456", "0.5").
// NaN and infinities print as "NaN", "+Inf", "-Inf".
// `bits` is 32 for a single-precision value (its own shortest digits), else 64.
std::string FormatFloat(double value, int bits = 64);

std::string FormatDuration(std::chrono::nanoseconds d);

// "[a b]": each element through `fmt::format("{}", e)`; texts appear unquoted.
template <class T>
std::string FormatList(const std::vector<T>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// "map[k1:v1 k2:v2]", keys in the map's (sorted) order.
template <class K, class V>
std::string FormatMap(const std::map<K, V>& items) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", key, value);
  }
  out += ']';
  return out;
}

// `s` without the ASCII white space (" \t\n\v\f\r") at either end.
std::string_view TrimSpace(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case (header
// names, XML element and JSON key names). Other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// The value of the hexadecimal digit `c` (either case), or -1.
int HexDigitValue(char c);
// The byte that the percent escape "%XX" (hexadecimal digits of either case) at `at` of `text`
// stands for, or -1 when none begins there. `at` is below text.size().
int EscapedByteAt(std::string_view text, size_t at);

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t code);

// The length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the byte
// there begins none: a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF or a sequence cut short.
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace kestovan::text
