#include "internal/utils/structhash/cbor.hpp"

#include <bit>
#include <cmath>

namespace kestovan::structhash::cbor {
namespace {

// Appends the byte `initial`, then the low `bytes` bytes of `value`, most significant first,
// in one append.
void AppendHeadAndBigEndian(std::string& out, char initial, uint64_t value, int bytes) {
  char head[9];
  head[0] = initial;
  for (int i = 0; i < bytes; ++i) head[bytes - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(head, static_cast<size_t>(bytes) + 1);
}

// The IEEE half-precision bits of `value` when it holds `value` exactly (subnormals
// included); false otherwise. `value` is finite and not zero.
bool ToHalf(double value, uint16_t& bits) {
  const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  const double magnitude = std::fabs(value);
  int exponent = 0;
  std::frexp(magnitude, &exponent);   // magnitude = f * 2^exponent, f in [0.5, 1)
  const int unbiased = exponent - 1;  // magnitude = 1.m * 2^unbiased
  if (unbiased > 15) return false;
  if (unbiased >= -14) {
    // Normal: 1 + 10 fraction bits.
    const double significand = std::ldexp(magnitude, 10 - unbiased);  // in [1024, 2048)
    if (significand != std::trunc(significand)) return false;
    bits = sign | static_cast<uint16_t>((unbiased + 15) << 10) |
           static_cast<uint16_t>(static_cast<uint32_t>(significand) - 1024);
    return true;
  }
  // Subnormal: a multiple of 2^-24 below 2^-14.
  const double units = std::ldexp(magnitude, 24);
  if (units != std::trunc(units) || units < 1) return false;
  bits = sign | static_cast<uint16_t>(units);
  return true;
}

}  // namespace

void WriteLongHead(std::string& out, Major major, uint64_t argument) {
  // The additional information 24 to 27 announces an argument of 1, 2, 4 or 8 bytes.
  const int size_code = argument <= 0xff         ? 0
                        : argument <= 0xffff     ? 1
                        : argument <= 0xffffffff ? 2
                                                 : 3;
  AppendHeadAndBigEndian(out, static_cast<char>((major << 5) | (24 + size_code)), argument,
                         1 << size_code);
}

void WriteSigned(std::string& out, int64_t value) {
  if (value >= 0) {
    WriteHead(out, kUnsigned, static_cast<uint64_t>(value));
  } else {
    // -1 - n without overflow at the lowest int64.
    WriteHead(out, kNegative, ~static_cast<uint64_t>(value));
  }
}

void WriteDouble(std::string& out, double value) {
  const auto simple = static_cast<char>(kSimple << 5);
  if (std::isnan(value)) {
    out.append({static_cast<char>(simple | 25), '\x7e', '\x00'});
    return;
  }
  uint16_t half = 0;
  if (value == 0 || std::isinf(value)) {
    // Zeros and infinities keep their sign: 0x0000/0x8000, 0x7c00/0xfc00.
    half = (std::signbit(value) ? 0x8000 : 0) | (std::isinf(value) ? 0x7c00 : 0);
    AppendHeadAndBigEndian(out, static_cast<char>(simple | 25), half, 2);
    return;
  }
  if (ToHalf(value, half)) {
    AppendHeadAndBigEndian(out, static_cast<char>(simple | 25), half, 2);
    return;
  }
  const auto single = static_cast<float>(value);
  if (static_cast<double>(single) == value) {
    AppendHeadAndBigEndian(out, static_cast<char>(simple | 26), std::bit_cast<uint32_t>(single), 4);
    return;
  }
  AppendHeadAndBigEndian(out, static_cast<char>(simple | 27), std::bit_cast<uint64_t>(value), 8);
}

}  // namespace kestovan::structhash::cbor
