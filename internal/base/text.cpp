/*
 * Turns values into text and reads small pieces of text back, byte by byte. UTF-8 is judged in two
 * ways with the same outcome: DecodeRune builds the code point and checks it afterwards, while
 * Utf8SequenceLength only compares bytes with ranges. Quote walks its input through DecodeRune and
 * escapes what is invalid or unprintable. FormatFloat and FormatDuration split a number into
 * digits or units and lay these out by hand.
 */
#include "internal/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace kestovan::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when the
// first byte does not start a valid (shortest-form, non-surrogate) sequence.
size_t DecodeRune(std::string_view s, char32_t* rune) {
  // Bytes are read as unsigned, since a plain char may be negative and would spoil the comparisons
  // and shifts.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    // min is the smallest code point that needs this many bytes. The check after the loop uses it
    // to refuse overlong forms: c0 80 would decode to 0, which is below 0x80.
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: c3 a9 gives 0x03, then 0x03 << 6 | 0x29 = 0xe9.
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *rune = cp;
  return len;
}

// Runes Go does not print as they are: C0/C1 controls, DEL, the line and paragraph
// separators and a few format characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  return true;
}

void AppendUnicodeEscape(std::string& out, char32_t r) {
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xf];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xf];
  }
}

}  // namespace

// Each round consumes one whole sequence, or one byte when none is valid, so the loop always ends.
// An empty text gives just the two quotes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r = 0;
    size_t len = DecodeRune(s, &r);
    if (len == 0) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      // Only the bad byte is dropped, so decoding starts afresh at the next one and a valid
      // character right after it is kept.
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(0, len));
        } else if (r < 0x20 || r == 0x7f) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xf];
        } else {
          AppendUnicodeEscape(out, r);
        }
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

// Takes the digits and the decimal exponent from std::to_chars, then places the point itself,
// because the switch to exponent form comes at fixed limits. Zero has the digit "0" and exponent
// 0, and so takes the plain path.
std::string FormatFloat(double value, int bits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[64];
  // The cast matters: the shortest digits of 0.1f are "0.1" as a float but "0.10000000149011612"
  // as a double.
  std::to_chars_result res =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the sign and the leading zero: "+06" gives 6, "-05" gives -5.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // 1234567 has the digits "1234567" and exponent 6, and becomes "1.234567e+06". A single digit
  // gets no point: "1e+06".
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    // The zeros between the point and the first digit: 0.0001 has exponent -4 and gets three.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // The number of digits before the point. 100 has the digit "1" and exponent 2, so two zeros are
  // added; 2.5 has "25" and exponent 0, so the point goes after the first digit.
  size_t int_len = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

// Below a second one unit is used, with a fraction; from a second on, hours, minutes and seconds
// are put together from the right.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Work on the magnitude as unsigned so that the most negative value does not overflow.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  // Fraction of a unit without trailing zeros: ".5" for 500 of 1000.
  auto fraction = [](uint64_t value, int digits) {
    // Filled from the right so that leading zeros survive: 1 of 1000 is "001" and gives ".001",
    // while 0 gives no fraction at all.
    std::string f(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
      f[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  if (u < 1000000000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps a whole part.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = std::to_string(u / 1000) + fraction(u % 1000, 3) + "\u00b5s";
    } else {
      out = std::to_string(u / 1000000) + fraction(u % 1000000, 6) + "ms";
    }
  } else {
    uint64_t seconds = u / 1000000000ULL;
    std::string sec = std::to_string(seconds % 60) + fraction(u % 1000000000ULL, 9) + "s";
    uint64_t minutes = seconds / 60;
    if (minutes == 0) {
      out = sec;
    } else {
      uint64_t hours = minutes / 60;
      out = std::to_string(minutes % 60) + "m" + sec;
      // Once there are hours, zero minutes and seconds still show, as in "1h0m0s". Hours do not
      // roll over into days: 26 hours and a second is "26h0m1s".
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The result is a view into the caller's text. The last search cannot fail, since the first one
  // found a character.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int EscapedByteAt(std::string_view text, size_t at) {
  // Comparing what is left after `at` avoids the overflow that at + 3 could have.
  if (text[at] != '%' || text.size() - at < 3) return -1;
  const int high = HexDigitValue(text[at + 1]);
  const int low = HexDigitValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The lead byte tells the length and each later byte carries six bits: 0xe9 becomes 0xC0 | 0x03
// and 0x80 | 0x29, that is c3 a9.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // c0 and c1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After e0 a second byte below a0 would be overlong, as would one below 90 after f0. After f4,
    // one above 8f would pass U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a sequence cut
  // short.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace kestovan::text
