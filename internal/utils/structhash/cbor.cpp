#include "internal/utils/structhash/cbor.hpp"

#include <bit>
#include <cmath>

namespace kestovan::structhash::cbor {
namespace {

void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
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

void WriteHead(std::string& out, Major major, uint64_t argument) {
  const auto initial = static_cast<uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<char>(initial | argument));
  } else if (argument <= 0xff) {
    out.push_back(static_cast<char>(initial | 24));
    AppendBigEndian(out, argument, 1);
  } else if (argument <= 0xffff) {
    out.push_back(static_cast<char>(initial | 25));
    AppendBigEndian(out, argument, 2);
  } else if (argument <= 0xffffffff) {
    out.push_back(static_cast<char>(initial | 26));
    AppendBigEndian(out, argument, 4);
  } else {
    out.push_back(static_cast<char>(initial | 27));
    AppendBigEndian(out, argument, 8);
  }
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
    out.push_back(static_cast<char>(simple | 25));
    AppendBigEndian(out, half, 2);
    return;
  }
  if (ToHalf(value, half)) {
    out.push_back(static_cast<char>(simple | 25));
    AppendBigEndian(out, half, 2);
    return;
  }
  const auto single = static_cast<float>(value);
  if (static_cast<double>(single) == value) {
    out.push_back(static_cast<char>(simple | 26));
    AppendBigEndian(out, std::bit_cast<uint32_t>(single), 4);
    return;
  }
  out.push_back(static_cast<char>(simple | 27));
  AppendBigEndian(out, std::bit_cast<uint64_t>(value), 8);
}

}  // namespace kestovan::structhash::cbor
