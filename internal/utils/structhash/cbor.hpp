// internal/utils/structhash/cbor.hpp
//
// The pieces of canonical CBOR (RFC 7049 section 3.9) that the structure hash writes. The bytes
// are part of the hash-file format, so every choice is fixed: shortest argument forms, definite
// lengths, map entries ordered length-first by encoded key (CanonicalKeyLess), and each double
// written in the shortest of half, single and double precision that holds it exactly (every NaN
// as f9 7e 00). Each function appends to `out`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestovan::structhash::cbor {

enum Major : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kSimple = 7,
};

// The initial byte of `major` with an argument of 24 or more, then the argument in the
// shortest of 1, 2, 4 and 8 bytes.
void WriteLongHead(std::string& out, Major major, uint64_t argument);
// The initial byte of `major` and its argument (a value or a length) in the shortest form.
// Inline: most heads are one byte, and the hash writes one for every value.
inline void WriteHead(std::string& out, Major major, uint64_t argument) {
  if (argument < 24) {
    out.push_back(static_cast<char>((major << 5) | argument));
  } else {
    WriteLongHead(out, major, argument);
  }
}
inline void WriteNull(std::string& out) { out.push_back('\xf6'); }
inline void WriteBool(std::string& out, bool value) { out.push_back(value ? '\xf5' : '\xf4'); }
inline void WriteUnsigned(std::string& out, uint64_t value) { WriteHead(out, kUnsigned, value); }
void WriteSigned(std::string& out, int64_t value);
void WriteDouble(std::string& out, double value);
inline void WriteText(std::string& out, std::string_view text) {
  WriteHead(out, kText, text.size());
  out.append(text);
}

// The canonical order of text map keys. A key's encoding is its length head then its bytes, and
// the head grows with the length, so "shorter encoded key first, then byte by byte" is exactly
// "shorter text first, then byte by byte" (also across the 23/24-byte head boundary).
inline bool CanonicalKeyLess(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // char_traits<char> compares bytes as unsigned
}

}  // namespace kestovan::structhash::cbor
