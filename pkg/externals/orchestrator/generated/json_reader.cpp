/*
 * Parses JSON strictly with one cursor, p_, that moves forward through the bytes and throws at a
 * fault. Objects and lists share Enter and NextEntry, which keep depth_ and just_entered_ in step
 * with the brackets. After NextMember or NextElement returns true, the caller must read or skip
 * exactly one value before stepping again. Texts are scanned eight bytes at a time, and only those
 * with an escape are built piece by piece. ExpectEnd belongs after the outermost value, since the
 * other reads leave what follows their own value unchecked.
 */
#include "pkg/externals/orchestrator/generated/json_reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/text.hpp"

namespace kestovan::openapi::wire_json_internal {
namespace {

// FindTextEnd turns the lowest flagged bit into the index of the earliest byte, which holds only
// if the first byte in memory is the lowest of the word.
static_assert(std::endian::native == std::endian::little,
              "the text scan reads words low byte first");

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Bytes of `word` equal to zero get their high bit set (and, through borrows, possibly bytes
// above one that is: only the lowest flagged byte is sure).
constexpr uint64_t ZeroBytes(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// The bytes of a word that end the plain run of a text: a quote, a backslash, a control
// character or the start of a multi-byte sequence.
uint64_t SpecialBytes(uint64_t word) {
  // XOR with a repeated character turns matching bytes into zero for ZeroBytes; the subtraction
  // flags bytes below 0x20. Borrows can also flag a byte above a true hit, so only the lowest flag
  // may be used.
  return ZeroBytes(word ^ (kOnes * '"')) | ZeroBytes(word ^ (kOnes * '\\')) |
         ((word - kOnes * 0x20) & ~word & kHighBits) | (word & kHighBits);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr char32_t kReplacementCharacter = 0xFFFD;

}  // namespace

// The offset counts from one: a fault at the first byte gives 1, and running out of a 5-byte text
// gives 6.
void JsonReader::FailAt(const char* at) const {
  throw SyntaxError{.offset = static_cast<size_t>(at - begin_) + 1};
}

ValueKind JsonReader::Peek() {
  SkipSpace();
  if (p_ == end_) FailAt(p_);
  switch (*p_) {
    case 'n':
      return ValueKind::kNull;
    case 't':
    case 'f':
      return ValueKind::kBool;
    case '"':
      return ValueKind::kText;
    case '[':
      return ValueKind::kList;
    case '{':
      return ValueKind::kObject;
    default:
      if (*p_ == '-' || IsDigit(*p_)) return ValueKind::kNumber;
      FailAt(p_);
  }
}

// Advances byte by byte so that the fault names the first wrong one: "nulx" fails with offset 4.
// What follows the word is left to the next separator or end check.
void JsonReader::Literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_ || *p_ != c) FailAt(p_);
    ++p_;
  }
}

bool JsonReader::TryNull() {
  if (Peek() != ValueKind::kNull) return false;
  Literal("null");
  return true;
}

void JsonReader::ReadNull() {
  SkipSpace();
  Literal("null");
}

bool JsonReader::ReadBool() {
  if (Peek() != ValueKind::kBool) FailAt(p_);
  if (*p_ == 't') {
    Literal("true");
    return true;
  }
  Literal("false");
  return false;
}

Number JsonReader::ReadNumber() {
  SkipSpace();
  const char* const start = p_;
  const char* p = p_;
  const bool negative = p < end_ && *p == '-';
  if (negative) ++p;
  if (p == end_) FailAt(p);
  // After a leading zero no further digit is taken: "01" reads as 0, and the 1 is refused by the
  // next NextEntry or ExpectEnd.
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (p < end_ && IsDigit(*p)) ++p;
  } else {
    FailAt(p);
  }
  const char* const integer_end = p;
  bool fraction_or_exponent = false;
  if (p < end_ && *p == '.') {
    ++p;
    if (p == end_ || !IsDigit(*p)) FailAt(p);
    while (p < end_ && IsDigit(*p)) ++p;
    fraction_or_exponent = true;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !IsDigit(*p)) FailAt(p);
    while (p < end_ && IsDigit(*p)) ++p;
    fraction_or_exponent = true;
  }
  p_ = p;

  Number number;
  if (!fraction_or_exponent) {
    // Integers that fit 64 bits stay integers; larger ones are read as doubles.
    uint64_t magnitude = 0;
    bool fits = true;
    for (const char* d = start + (negative ? 1 : 0); d < integer_end && fits; ++d) {
      fits = !__builtin_mul_overflow(magnitude, 10, &magnitude) &&
             !__builtin_add_overflow(magnitude, static_cast<uint64_t>(*d - '0'), &magnitude);
    }
    if (fits && !negative) {
      number.kind = Number::Kind::kUnsigned;
      number.u = magnitude;
      return number;
    }
    // Negative values reach down to -2^63, hence the inclusive bound; one lower becomes a double.
    // The subtraction wraps in unsigned arithmetic, so -9223372036854775808 converts without
    // signed overflow. "-0" becomes the integer 0.
    if (fits && magnitude <= uint64_t{1} << 63) {
      number.kind = Number::Kind::kSigned;
      number.i = static_cast<int64_t>(0 - magnitude);
      return number;
    }
  }
  number.kind = Number::Kind::kDouble;
  const auto [end, error] = std::from_chars(start, p, number.d);
  if (error == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value (zero or a subnormal) and overflow as infinity.
    const std::string copy(start, p);
    // strtod needs a terminated string, which a slice of the input is not.
    number.d = std::strtod(copy.c_str(), nullptr);
  } else if (error != std::errc() || end != p) {
    FailAt(start);
  }
  // 1e400 arrives here as infinity and is refused at its last byte, while 1e-400 passes as 0.
  if (!std::isfinite(number.d)) FailAt(p - 1);
  return number;
}

void JsonReader::OpenText() {
  SkipSpace();
  if (p_ == end_ || *p_ != '"') FailAt(p_);
  ++p_;
}

// Plain ASCII is passed a word at a time. The byte that stops a run, and a tail shorter than eight
// bytes, are judged singly, so no read crosses end_.
const char* JsonReader::FindTextEnd(const char* p) const {
  for (;;) {
    while (end_ - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      const uint64_t special = SpecialBytes(word);
      if (special != 0) {
        // The flag is the high bit of its byte: a hit in byte 2 sets bit 23, and 23 / 8 gives 2.
        p += std::countr_zero(special) / 8;
        break;
      }
      p += 8;
    }
    if (p == end_) FailAt(p);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') return p;
    if (c < 0x20) FailAt(p);
    if (c >= 0x80) {
      const size_t n =
          text::Utf8SequenceLength(std::string_view(p, static_cast<size_t>(end_ - p)), 0);
      if (n == 0) throw InvalidUtf8{};
      p += n;
    } else {
      ++p;
    }
  }
}

void JsonReader::ReadEscape(std::string& out) {
  // p_ stands after the backslash.
  if (p_ == end_) FailAt(p_);
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      FailAt(p_ - 1);
  }
  // Gives -1 for a non-hex digit or the end of the input and leaves p_ alone, so it can also look
  // ahead.
  const auto hex4 = [&](const char* at) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = at + k < end_ ? text::HexDigitValue(at[k]) : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  const int code = hex4(p_);
  if (code < 0) FailAt(p_);
  p_ += 4;
  // A high half joins a low half only if that escape follows at once: D83D and DE00 give 0x10000 +
  // 0xF400 + 0x200 = 0x1F600. Otherwise p_ stays before the second escape, which is then read by
  // itself: D800 followed by 0041 gives U+FFFD and "A".
  if (code >= 0xD800 && code <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
    const int low = hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p_ += 6;
      text::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(code) - 0xD800) << 10) +
                                (static_cast<char32_t>(low) - 0xDC00));
      return;
    }
  }
  // Half a surrogate pair alone reads as the replacement character.
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  text::AppendUtf8(out, surrogate ? kReplacementCharacter : static_cast<char32_t>(code));
}

void JsonReader::ReadTextRest(std::string& out) {
  for (;;) {
    const char* const stop = FindTextEnd(p_);
    out.append(p_, stop);
    p_ = stop + 1;
    if (*stop == '"') return;
    ReadEscape(out);
  }
}

void JsonReader::ReadText(std::string& out) {
  OpenText();
  const char* const stop = FindTextEnd(p_);
  if (*stop == '"') {
    out.assign(p_, stop);
    p_ = stop + 1;
    return;
  }
  out.clear();
  ReadTextRest(out);
}

// The view holds only while the input lives and scratch is unchanged; a later call with the same
// scratch may overwrite it.
std::string_view JsonReader::ReadTextView(std::string& scratch) {
  OpenText();
  const char* const stop = FindTextEnd(p_);
  if (*stop == '"') {
    const std::string_view plain(p_, static_cast<size_t>(stop - p_));
    p_ = stop + 1;
    return plain;
  }
  scratch.clear();
  ReadTextRest(scratch);
  return scratch;
}

void JsonReader::Descend() {
  if (++depth_ > kMaxDepth) {
    // p_ already stands after the bracket, so nothing is added as in FailAt. Level 10001 is the
    // first one refused.
    throw SyntaxError{.offset = static_cast<size_t>(p_ - begin_), .too_deep = true};
  }
}

void JsonReader::Enter(char open) {
  SkipSpace();
  if (p_ == end_ || *p_ != open) FailAt(p_);
  ++p_;
  Descend();
  just_entered_ = true;
}

void JsonReader::EnterObject() { Enter('{'); }

void JsonReader::EnterList() { Enter('['); }

bool JsonReader::NextEntry(char close) {
  SkipSpace();
  if (p_ == end_) FailAt(p_);
  // One flag serves all levels: Enter sets it and the first step clears it. A parent returned to
  // after its child closes has had an entry, so false is right for it.
  const bool first = just_entered_;
  just_entered_ = false;
  if (*p_ == close) {
    ++p_;
    --depth_;
    return false;
  }
  // "[1 2]" fails here at the 2. "[,1]" gets through and fails when the value is read, because a
  // comma starts none.
  if (!first) {
    if (*p_ != ',') FailAt(p_);
    ++p_;
  }
  return true;
}

bool JsonReader::NextMember(std::string_view& key, std::string& scratch) {
  if (!NextEntry('}')) return false;
  key = ReadTextView(scratch);
  SkipSpace();
  if (p_ == end_ || *p_ != ':') FailAt(p_);
  ++p_;
  return true;
}

bool JsonReader::NextElement() {
  if (!NextEntry(']')) return false;
  // A value must follow a separator: "[1,]" is refused when the value is read.
  return true;
}

void JsonReader::Skip() {
  // Iterative, so that deep nesting costs no stack.
  std::string scratch;
  std::string_view key;
  std::vector<bool> in_object;  // the open containers, innermost last
  for (;;) {
    switch (Peek()) {
      case ValueKind::kNull:
        ReadNull();
        break;
      case ValueKind::kBool:
        ReadBool();
        break;
      case ValueKind::kNumber:
        ReadNumber();
        break;
      case ValueKind::kText:
        ReadTextView(scratch);
        break;
      case ValueKind::kList:
        EnterList();
        in_object.push_back(false);
        // With a first entry, loop back to read it. An empty container is itself a complete value
        // and goes on to the stepping below.
        if (NextElement()) continue;
        in_object.pop_back();
        break;
      case ValueKind::kObject:
        EnterObject();
        in_object.push_back(true);
        if (NextMember(key, scratch)) continue;
        in_object.pop_back();
        break;
    }
    // A value is complete: step to the next one of the innermost open container.
    for (;;) {
      if (in_object.empty()) return;
      // For {"a":[1,2]}, the list closes after the 2 and is popped, then the object closes and the
      // empty stack ends the skip.
      const bool more = in_object.back() ? NextMember(key, scratch) : NextElement();
      if (more) break;
      in_object.pop_back();
    }
  }
}

// Recurses once per nested container, unlike Skip, so only the depth check in Descend bounds the
// stack used.
nlohmann::json JsonReader::ReadJson() {
  switch (Peek()) {
    case ValueKind::kNull:
      ReadNull();
      return nullptr;
    case ValueKind::kBool:
      return ReadBool();
    case ValueKind::kNumber: {
      const Number n = ReadNumber();
      switch (n.kind) {
        case Number::Kind::kSigned:
          return n.i;
        case Number::Kind::kUnsigned:
          return n.u;
        case Number::Kind::kDouble:
          return n.d;
      }
      return nullptr;
    }
    case ValueKind::kText: {
      std::string text;
      ReadText(text);
      return text;
    }
    case ValueKind::kList: {
      nlohmann::json list = nlohmann::json::array();
      EnterList();
      while (NextElement()) list.push_back(ReadJson());
      return list;
    }
    case ValueKind::kObject: {
      nlohmann::json object = nlohmann::json::object();
      std::string scratch;
      std::string_view key;
      EnterObject();
      while (NextMember(key, scratch)) {
        std::string name(key);
        // A repeated key keeps its last value.
        object[std::move(name)] = ReadJson();
      }
      return object;
    }
  }
  return nullptr;
}

void JsonReader::ExpectEnd() {
  SkipSpace();
  if (p_ != end_) FailAt(p_);
}

}  // namespace kestovan::openapi::wire_json_internal
