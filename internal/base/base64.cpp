/*
 * Turns bytes into base64 text and back. One shared encoder serves both public encoders, which
 * differ only in the alphabet and padding they hand it. The decoder works alone on the standard
 * alphabet, packing sextets into an integer and emitting three bytes for each full group.
 */
#include "internal/base/base64.hpp"

#include <cstdint>

namespace kestovan::base64 {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The one or two bytes left sit at the top of the 24 bits, so the same shifts apply: "a" (0x61)
  // gives indexes 24 and 16, "YQ".
  uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
  if (rest == 2) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view bytes) { return Encode(bytes, kStd, true); }

std::string EncodeUrl(std::string_view bytes, bool pad) { return Encode(bytes, kUrl, pad); }

Result<std::string> DecodeStd(std::string_view text) {
  auto illegal = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int count = 0;    // sextets in `group`
  int padding = 0;  // "=" seen
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Two sextets leave room for two "=", three for one; after a full group `count` is 0 again,
      // so none fits.
      if (count < 2 || count + padding >= 4) return illegal(i);
      ++padding;
      continue;
    }
    const size_t v = kStd.find(c);
    // Padding ends the data: a letter after "=" is refused even where it would start a new group.
    if (v == std::string_view::npos || padding > 0) return illegal(i);
    group = group << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 0 && padding == 0) return out;
  if (count + padding != 4) return illegal(text.size());
  if (count == 2) {
    // Two sextets hold 12 bits, of which the low 4 are filler: "YQ" is 24 * 64 + 16 = 1552, and
    // 1552 >> 4 is 97, "a".
    out.push_back(static_cast<char>(group >> 4));
  } else {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

}  // namespace kestovan::base64
