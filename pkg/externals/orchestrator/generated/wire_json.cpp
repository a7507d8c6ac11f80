#include "pkg/externals/orchestrator/generated/wire_json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/text.hpp"

namespace kestovan::openapi::wire_json_internal {
namespace {

constexpr size_t kMaxDepth = 10000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Each byte that begins no valid UTF-8 sequence becomes U+FFFD, as the peers read such text.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Skip ASCII quickly; it is nearly all of every message.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = ValidSequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The value of the four hexadecimal digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Length of the escape "\uXXXX" at s[i] (i at the backslash) when it is half of a surrogate
// pair without its other half, else 0. Paired halves are skipped together by the caller.
size_t LoneSurrogateEscape(std::string_view s, size_t i, bool& paired) {
  paired = false;
  if (i + 1 >= s.size() || s[i + 1] != 'u') return 0;
  const int v = Hex4(s, i + 2);
  if (v < 0xD800 || v > 0xDFFF) return 0;
  if (v <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
    const int low = Hex4(s, i + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      paired = true;
      return 0;
    }
  }
  return 6;
}

// One pass over the text outside and inside JSON texts: the deepest nesting of arrays and
// objects, and, when `out` is given, a copy with every lone surrogate escape made \ufffd (the
// peers read those as U+FFFD; the parser would refuse the whole message).
struct Scan {
  size_t depth = 0;
  bool lone_surrogates = false;
};

Scan ScanJson(std::string_view s, std::string* out) {
  Scan scan;
  size_t depth = 0;
  bool in_text = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_text) {
      if (c == '\\') {
        bool paired = false;
        if (LoneSurrogateEscape(s, i, paired) != 0) {
          scan.lone_surrogates = true;
          if (out != nullptr) *out += "\\ufffd";
          i += 5;
          continue;
        }
        const size_t n = paired ? 12 : 2;  // the escape (or the pair) is copied as it stands
        if (out != nullptr) out->append(s.substr(i, n));
        i += n - 1;
        continue;
      }
      if (c == '"') in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      scan.depth = std::max(scan.depth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (out != nullptr) *out += c;
  }
  return scan;
}

std::string_view KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_float:
      return "a number with a fraction or exponent";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "a number";
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

Outcome WrongKind(const nlohmann::json& j, std::string_view type) {
  return std::unexpected(Failure{"", fmt::format("cannot decode {} as {}", KindName(j), type)});
}

// Decodes a JSON integer into [lo, hi]; fractions, exponents and out-of-range values fail.
template <class Int>
Outcome DecodeInteger(const nlohmann::json& j, Int& out, std::string_view type) {
  using limits = std::numeric_limits<Int>;
  if (j.is_null()) return {};
  if (j.type() == nlohmann::json::value_t::number_integer) {
    const int64_t v = j.get<int64_t>();
    if (v < static_cast<int64_t>(limits::min()) || v > static_cast<int64_t>(limits::max())) {
      return std::unexpected(Failure{"", fmt::format("number out of range for {}", type)});
    }
    out = static_cast<Int>(v);
    return {};
  }
  if (j.type() == nlohmann::json::value_t::number_unsigned) {
    const uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(limits::max())) {
      return std::unexpected(Failure{"", fmt::format("number out of range for {}", type)});
    }
    out = static_cast<Int>(v);
    return {};
  }
  return WrongKind(j, type);
}

// Shortest round-trip digits of `v` ("d.ddde±XX"), for a 32-bit value when bits is 32.
std::string ScientificDigits(double v, int bits) {
  char buf[64];
  const auto r = bits == 32
                     ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                     std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view body) {
  std::string repaired;
  if (!IsValidUtf8(body)) {
    repaired = ReplaceInvalidUtf8(body);
    body = repaired;
  }
  const Scan scan = ScanJson(body, nullptr);
  if (scan.depth > kMaxDepth) return Failf("json: nesting deeper than {}", kMaxDepth);
  std::string unpaired_fixed;
  if (scan.lone_surrogates) {
    unpaired_fixed.reserve(body.size());
    ScanJson(body, &unpaired_fixed);
    body = unpaired_fixed;
  }
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the input around the fault, which may be a secret.
    return Failf("json: invalid JSON at byte {}", e.byte);
  } catch (const nlohmann::json::exception& e) {
    return Failf("json: invalid JSON (error {})", e.id);
  }
}

Error ToError(std::string_view codec, std::string_view verb, std::string_view type_name,
              const Failure& failure) {
  if (failure.path.empty()) {
    return Errorf("{}: cannot {} {}: {}", codec, verb, type_name, failure.what);
  }
  return Errorf("{}: cannot {} {}.{}: {}", codec, verb, type_name, failure.path, failure.what);
}

Outcome AtField(Outcome outcome, std::string_view key) {
  if (!outcome) {
    Failure& f = outcome.error();
    f.path = f.path.empty() ? std::string(key) : fmt::format("{}.{}", key, f.path);
  }
  return outcome;
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  const auto& items = object.get_ref<const nlohmann::json::object_t&>();
  if (auto it = items.find(key); it != items.end()) return &it->second;
  for (const auto& [name, value] : items) {
    if (text::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

Outcome DecodeValue(const nlohmann::json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return WrongKind(j, "text");
  out = j.get_ref<const std::string&>();
  return {};
}

Outcome DecodeValue(const nlohmann::json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return WrongKind(j, "boolean");
  out = j.get<bool>();
  return {};
}

Outcome DecodeValue(const nlohmann::json& j, int32_t& out) {
  return DecodeInteger(j, out, "int32");
}

Outcome DecodeValue(const nlohmann::json& j, int64_t& out) {
  return DecodeInteger(j, out, "int64");
}

Outcome ToFloat32(double v, float& out) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: values from there on round to
  // infinity, which a 32-bit field cannot hold (nor send back).
  const double kLimit = kMax + std::ldexp(1.0, 103);
  if (!std::isfinite(v) || std::fabs(v) >= kLimit) {
    return std::unexpected(Failure{"", "number out of range for float32"});
  }
  out = std::fabs(v) > kMax ? std::copysign(static_cast<float>(kMax), static_cast<float>(v))
                            : static_cast<float>(v);
  return {};
}

Outcome DecodeValue(const nlohmann::json& j, float& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return WrongKind(j, "float32");
  return ToFloat32(j.get<double>(), out);
}

Outcome DecodeValue(const nlohmann::json& j, Time& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return WrongKind(j, "time");
  auto t = Time::Parse(j.get_ref<const std::string&>());
  // The parse error quotes the text; a time is no secret, but keep failures content-free.
  if (!t) return std::unexpected(Failure{"", "not an RFC 3339 time"});
  out = *t;
  return {};
}

Outcome DecodeValue(const nlohmann::json& j, Json& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return WrongKind(j, "JSON object");
  out = j;
  return {};
}

Outcome DecodeValue(const nlohmann::json& j, StrMap& out) {
  out.reset();
  if (j.is_null()) return {};
  if (!j.is_object()) return WrongKind(j, "map");
  auto& map = out.emplace();
  for (const auto& [key, value] : j.items()) {
    if (auto r = AtField(DecodeValue(value, map[key]), key); !r) return r;
  }
  return {};
}

Outcome DecodeValue(const nlohmann::json& j, StrMapMap& out) {
  out.reset();
  if (j.is_null()) return {};
  if (!j.is_object()) return WrongKind(j, "map");
  auto& map = out.emplace();
  for (const auto& [key, inner] : j.items()) {
    auto& inner_map = map[key];
    if (inner.is_null()) continue;
    if (!inner.is_object()) return AtField(WrongKind(inner, "map"), key);
    for (const auto& [name, value] : inner.items()) {
      if (auto r = AtField(DecodeValue(value, inner_map[name]), fmt::format("{}.{}", key, name));
          !r) {
        return r;
      }
    }
  }
  return {};
}

Outcome EncodeValue(Writer& w, const Time& v) {
  constexpr int64_t kYearZero = -62167219200;   // 0000-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  if (v.UnixSeconds() < kYearZero || v.UnixSeconds() >= kYear10000) {
    return std::unexpected(Failure{"", "time outside the years 0 to 9999"});
  }
  w.String(v.Format());
  return {};
}

void Writer::Int(int64_t v) { out_ += fmt::format("{}", v); }
void Writer::Uint(uint64_t v) { out_ += fmt::format("{}", v); }

Outcome Writer::Float(double v, int bits) {
  if (!std::isfinite(v)) {
    return std::unexpected(Failure{"", fmt::format("unsupported value: {}", text::FormatFloat(v))});
  }
  const double a = std::fabs(v);
  const bool exponent =
      a != 0 && (bits == 32 ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                            : (a < 1e-6 || a >= 1e21));
  const std::string sci = ScientificDigits(v, bits);
  if (exponent) {
    // "1.5e-07" is written "1.5e-7"; positive exponents keep their two digits ("1e+21").
    std::string e = sci;
    const size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out_ += e;
    return {};
  }
  // Lay the shortest digits out plainly: "1.2345679e+08" becomes "123456790".
  const size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exp10 = std::stoi(sci.substr(e_pos + 1));
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string plain;
  if (exp10 < 0) {
    plain = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    plain = digits + std::string(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    plain = digits.substr(0, static_cast<size_t>(exp10) + 1) + "." +
            digits.substr(static_cast<size_t>(exp10) + 1);
  }
  if (negative) out_ += '-';
  out_ += plain;
  return {};
}

void Writer::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out_ += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out_ += "\\u2029";
    } else {
      out_ += seq;
    }
    i += n;
  }
  out_ += '"';
}

Outcome Writer::Value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      Null();
      return {};
    case nlohmann::json::value_t::boolean:
      Bool(j.get<bool>());
      return {};
    case nlohmann::json::value_t::number_integer:
      Int(j.get<int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      Uint(j.get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return Float(j.get<double>(), 64);
    case nlohmann::json::value_t::string:
      String(j.get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::array: {
      Raw('[');
      for (size_t i = 0; i < j.size(); ++i) {
        if (i > 0) Raw(',');
        if (auto r = Value(j[i]); !r) return r;
      }
      Raw(']');
      return {};
    }
    case nlohmann::json::value_t::object: {
      Raw('{');
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (!first) Raw(',');
        first = false;
        String(key);
        Raw(':');
        if (auto r = AtField(Value(value), key); !r) return r;
      }
      Raw('}');
      return {};
    }
    case nlohmann::json::value_t::binary:
      return std::unexpected(Failure{"", "unsupported value: binary"});
  }
  return {};
}

}  // namespace kestovan::openapi::wire_json_internal
