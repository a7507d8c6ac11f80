/*
 * Decodes JSON text into typed values and writes values back as JSON. DecodeText drives a decode
 * function over a JsonReader; the DecodeValue overloads read single values, and each reports a
 * failure as an Outcome that AtField extends with the field path on the way out. Faults in the
 * text itself arrive as exceptions, which only DecodeText catches. A text with broken UTF-8 is
 * repaired and decoded a second time. Writer does the reverse and appends to out_, choosing number
 * forms and escapes itself.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/text.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi::wire_json_internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Each byte that begins no valid UTF-8 sequence becomes U+FFFD, as the peers read such text.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  // A replaced byte grows from one byte to three, so 16 spare bytes absorb eight replacements
  // before the string must grow.
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      // Moves on by one byte only, so the byte after a broken lead is judged by itself: E2
      // followed by "(" becomes U+FFFD and "(".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Lets DecodeText tell a plain syntax fault from one that broken bytes may have caused. An empty
// text is valid.
bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The deepest nesting of lists and objects in a text that may not be JSON (brackets inside
// texts do not count). Deep nesting is reported before any other fault of a text.
size_t NestingDepth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool in_text = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      // Kinds of bracket are not matched against each other, only counted: [[1],{"a":[2]}] gives
      // 3.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Reads the next value only to name its kind, as failures of kind do.
std::string_view ReadKindName(JsonReader& r) {
  // Every branch but the last return consumes the value, so the reader stands behind it and the
  // caller can go on with the next member.
  switch (r.Peek()) {
    case ValueKind::kText:
      r.Skip();
      return "a text";
    case ValueKind::kBool:
      r.Skip();
      return "a boolean";
    case ValueKind::kNumber:
      // Numbers are read and not skipped, because only the parsed form shows whether the number is
      // an integer.
      return r.ReadNumber().IsInteger() ? "a number" : "a number with a fraction or exponent";
    case ValueKind::kList:
      r.Skip();
      return "a list";
    case ValueKind::kObject:
      r.Skip();
      return "an object";
    case ValueKind::kNull:
      r.Skip();
      return "a value";
  }
  return "a value";
}

Outcome WrongKind(JsonReader& r, std::string_view type) {
  const std::string_view kind = ReadKindName(r);
  // The path starts empty and is filled in by AtField further out. A text met where an int32
  // belongs gives "cannot decode a text as int32".
  return std::unexpected(Failure{"", fmt::format("cannot decode {} as {}", kind, type)});
}

Outcome OutOfRange(std::string_view type) {
  return std::unexpected(Failure{"", fmt::format("number out of range for {}", type)});
}

// Null leaves the value as it is, a value of `kind` is read by `read`, any other fails.
template <class Read>
Outcome DecodeKind(JsonReader& r, ValueKind kind, std::string_view type, Read read) {
  // Peek picks the branch before anything is consumed; null is then read explicitly, so the reader
  // moves past it in that case too.
  const ValueKind next = r.Peek();
  if (next == ValueKind::kNull) {
    r.ReadNull();
    return {};
  }
  if (next != kind) return WrongKind(r, type);
  return read();
}

// Decodes a JSON integer into the range of Int; fractions, exponents and out-of-range values
// fail.
template <class Int>
Outcome DecodeInteger(JsonReader& r, Int& out, std::string_view type) {
  using limits = std::numeric_limits<Int>;
  return DecodeKind(r, ValueKind::kNumber, type, [&]() -> Outcome {
    const Number n = r.ReadNumber();
    switch (n.kind) {
      case Number::Kind::kSigned:
        // The limits are widened to 64 bits for the comparison, so nothing is narrowed before it
        // is known to fit: 2147483648 fails for int32, whose maximum is 2147483647. On failure out
        // keeps its old value.
        if (n.i < static_cast<int64_t>(limits::min()) ||
            n.i > static_cast<int64_t>(limits::max())) {
          return OutOfRange(type);
        }
        out = static_cast<Int>(n.i);
        return {};
      case Number::Kind::kUnsigned:
        // An unsigned number has no lower bound to check. Comparing as uint64_t keeps values above
        // the int64_t maximum from turning negative.
        if (n.u > static_cast<uint64_t>(limits::max())) return OutOfRange(type);
        out = static_cast<Int>(n.u);
        return {};
      // A number written 1e3 ends here and fails, even though its value is whole.
      case Number::Kind::kDouble:
        break;
    }
    return std::unexpected(
        Failure{"", fmt::format("cannot decode a number with a fraction or exponent as {}", type)});
  });
}

// Shortest round-trip digits of `v` ("d.ddde±XX"), for a 32-bit value when bits is 32.
std::string ScientificDigits(double v, int bits) {
  char buf[64];
  // Narrowing first matters for the digits: 0.1f gives "1e-01" as a float but
  // "1.0000000149011612e-01" as a double. The 64 bytes are ample for either shortest form.
  const auto r = bits == 32
                     ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                     std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes no terminating zero, so the end comes from r.ptr.
  return std::string(buf, r.ptr);
}

Error NestingError() { return Errorf("json: nesting deeper than {}", kMaxDepth); }

}  // namespace

// Runs at most two passes: the first over the text as given, the second over a repaired copy. Both
// write into the same target.
Result<> DecodeText(std::string_view body, std::string_view type_name, DecodeFn decode,
                    void* target) {
  // Declared outside the loop because body views it during the second pass.
  std::string repaired;
  for (;;) {
    try {
      JsonReader reader(body);
      Outcome decoded = decode(reader, target);
      // Checked before the outcome is looked at, so a fault in the text after the value takes
      // precedence over a field that failed to decode.
      reader.ExpectEnd();
      if (!decoded) return Fail(ToError("json", "decode", type_name, decoded.error()));
      return {};
    } catch (const InvalidUtf8&) {
      // Read again with every byte that begins no UTF-8 sequence replaced (only once: the
      // repaired text is valid).
    } catch (const SyntaxError& e) {
      if (e.too_deep) return Fail(NestingError());
      // Only a text of valid UTF-8 is reported at once; otherwise the broken bytes may be the
      // cause, and control falls through to the repair. The repaired text is valid, so the second
      // pass ends here at the latest.
      if (IsValidUtf8(body)) {
        // The parser may stop at a fault ahead of the deep part, so the whole text is scanned to
        // keep the nesting error first.
        if (NestingDepth(body) > kMaxDepth) return Fail(NestingError());
        // The parser's own text would quote the input around the fault, which may be a secret.
        return Failf("json: invalid JSON at byte {}", e.offset);
      }
    }
    repaired = ReplaceInvalidUtf8(body);
    body = repaired;
  }
}

// Consumes the offending value before failing, so that the reader stays in step with the text.
Outcome SkipAndFail(JsonReader& r, std::string what) {
  r.Skip();
  return std::unexpected(Failure{"", std::move(what)});
}

Error ToError(std::string_view codec, std::string_view verb, std::string_view type_name,
              const Failure& failure) {
  // A failure of the value as a whole has no path, and the type name then stands without a dot.
  // With path "spec.port" and type T the text reads "json: cannot decode T.spec.port: ...".
  if (failure.path.empty()) {
    return Errorf("{}: cannot {} {}: {}", codec, verb, type_name, failure.what);
  }
  return Errorf("{}: cannot {} {}.{}: {}", codec, verb, type_name, failure.path, failure.what);
}

// Called from the innermost field outwards, so each key goes in front: "port" first, then "spec"
// makes "spec.port". A success passes through untouched.
Outcome AtField(Outcome outcome, std::string_view key) {
  if (!outcome) {
    Failure& f = outcome.error();
    f.path = f.path.empty() ? std::string(key) : fmt::format("{}.{}", key, f.path);
  }
  return outcome;
}

// Like the other overloads built on DecodeKind, leaves out unchanged on null, so a default set
// beforehand survives.
Outcome DecodeValue(JsonReader& r, std::string& out) {
  return DecodeKind(r, ValueKind::kText, "text", [&]() -> Outcome {
    r.ReadText(out);
    return {};
  });
}

Outcome DecodeValue(JsonReader& r, bool& out) {
  return DecodeKind(r, ValueKind::kBool, "boolean", [&]() -> Outcome {
    out = r.ReadBool();
    return {};
  });
}

Outcome DecodeValue(JsonReader& r, int32_t& out) { return DecodeInteger(r, out, "int32"); }

Outcome DecodeValue(JsonReader& r, int64_t& out) { return DecodeInteger(r, out, "int64"); }

// Narrows as rounding to the nearest float would. The text 3.4028235e38 lies slightly above the
// exact largest float but below kLimit, so it yields the largest float instead of failing.
Outcome ToFloat32(double v, float& out) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: values from there on round to
  // infinity, which a 32-bit field cannot hold (nor send back).
  const double kLimit = kMax + std::ldexp(1.0, 103);
  // NaN is caught by isfinite, since every comparison with it would be false.
  if (!std::isfinite(v) || std::fabs(v) >= kLimit) {
    return std::unexpected(Failure{"", "number out of range for float32"});
  }
  out = std::fabs(v) > kMax ? std::copysign(static_cast<float>(kMax), static_cast<float>(v))
                            : static_cast<float>(v);
  return {};
}

Outcome DecodeValue(JsonReader& r, float& out) {
  // Integers are accepted too: AsDouble turns 3 into 3.0 before the range check.
  return DecodeKind(r, ValueKind::kNumber, "float32",
                    [&] { return ToFloat32(r.ReadNumber().AsDouble(), out); });
}

Outcome DecodeValue(JsonReader& r, Time& out) {
  return DecodeKind(r, ValueKind::kText, "time", [&]() -> Outcome {
    // Backs the view that ReadTextView returns, so it must live until Parse is done.
    std::string scratch;
    auto t = Time::Parse(r.ReadTextView(scratch));
    // The parse error quotes the text; a time is no secret, but keep failures content-free.
    if (!t) return std::unexpected(Failure{"", "not an RFC 3339 time"});
    out = *t;
    return {};
  });
}

// Only an object is accepted at the top; a list or text fails, though members inside may be of any
// kind.
Outcome DecodeValue(JsonReader& r, Json& out) {
  return DecodeKind(r, ValueKind::kObject, "JSON object", [&]() -> Outcome {
    out = r.ReadJson();
    return {};
  });
}

namespace {

// Decodes the members of an object into `map` (a repeated key keeps its last value) with
// `decode_value(reader, slot)`; of the failing keys, the first in byte order is reported.
template <class Value, class DecodeFn>
Outcome DecodeMembers(JsonReader& r, std::map<std::string, Value>& map, DecodeFn decode_value) {
  // Ordered by key, so that begin() is the failure to report whatever the order of the input.
  std::map<std::string, Failure, std::less<>> failures;
  std::string scratch;
  std::string_view key;
  r.EnterObject();
  while (r.NextMember(key, scratch)) {
    auto [slot, inserted] = map.try_emplace(std::string(key));
    // Since null leaves a value unchanged, a repeated key needs a fresh value: {"a":"x","a":null}
    // must give "" and not "x".
    if (!inserted) slot->second = Value{};
    // A failure does not end the loop; the remaining members are still read, so the reader reaches
    // the end of the object.
    Outcome outcome = decode_value(r, slot->second);
    if (outcome) {
      // A later good value makes up for an earlier bad one: in a map of texts {"a":1,"a":"x"}
      // succeeds.
      if (!inserted) failures.erase(slot->first);
    } else {
      failures.insert_or_assign(slot->first, std::move(outcome.error()));
    }
  }
  if (failures.empty()) return {};
  // For {"b":1,"a":2} in a map of texts the failure names "a", although "b" was met first.
  auto& [name, failure] = *failures.begin();
  return AtField(std::unexpected(std::move(failure)), name);
}

// A map of texts; null entries are "".
Outcome DecodeTextMap(JsonReader& r, std::map<std::string, std::string>& map) {
  return DecodeMembers(
      r, map, [](JsonReader& reader, std::string& value) { return DecodeValue(reader, value); });
}

}  // namespace

Outcome DecodeValue(JsonReader& r, StrMap& out) {
  // Clearing first keeps entries of an earlier decode from surviving. Null then leaves the map
  // unset, while {} reaches emplace and gives a set but empty map.
  out.reset();
  return DecodeKind(r, ValueKind::kObject, "map", [&] { return DecodeTextMap(r, out.emplace()); });
}

Outcome DecodeValue(JsonReader& r, StrMapMap& out) {
  out.reset();
  return DecodeKind(r, ValueKind::kObject, "map", [&] {
    // A null inner map stays an empty entry.
    return DecodeMembers(r, out.emplace(), [](JsonReader& reader, auto& inner) {
      return DecodeKind(reader, ValueKind::kObject, "map",
                        [&] { return DecodeTextMap(reader, inner); });
    });
  });
}

Outcome EncodeValue(Writer& w, const Time& v) {
  constexpr int64_t kYearZero = -62167219200;   // 0000-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  // The upper bound is exclusive: 253402300799, the last second of year 9999, still passes.
  // Outside this range the year would not fit the four digits of RFC 3339.
  if (v.UnixSeconds() < kYearZero || v.UnixSeconds() >= kYear10000) {
    return std::unexpected(Failure{"", "time outside the years 0 to 9999"});
  }
  w.String(v.Format());
  return {};
}

void Writer::Int(int64_t v) { out_ += fmt::format("{}", v); }
void Writer::Uint(uint64_t v) { out_ += fmt::format("{}", v); }

Outcome Writer::Float(double v, int bits) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    return std::unexpected(Failure{"", fmt::format("unsupported value: {}", text::FormatFloat(v))});
  }
  const double a = std::fabs(v);
  // The 32-bit comparison is made in float, because 1e-6f widened to double lies just below 1e-6
  // and would wrongly take the exponent form. Zero is excluded and written plainly.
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
  // stoi accepts the sign and the leading zero, so "+08" gives 8.
  const int exp10 = std::stoi(sci.substr(e_pos + 1));
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  // The sign is set aside so that digits holds digits only; it returns before the output, so
  // negative zero is written "-0".
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string plain;
  if (exp10 < 0) {
    // 1.5e-03 has exponent -3, so two zeros go between the point and the digits: 0.0015.
    plain = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    // Covers whole numbers, with zeros up to the exponent: 1e+02 becomes 100.
    plain = digits + std::string(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    // Here at least one digit remains for the fraction: 1.2345e+02 splits after three digits into
    // 123.45.
    plain = digits.substr(0, static_cast<size_t>(exp10) + 1) + "." +
            digits.substr(static_cast<size_t>(exp10) + 1);
  }
  if (negative) out_ += '-';
  out_ += plain;
  return {};
}

// Emits valid JSON whatever bytes s holds, since broken UTF-8 is replaced while writing.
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
    const size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) {
      // Written as an ASCII escape for one byte at a time, matching the byte-wise replacement used
      // in decoding.
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are legal in JSON texts but have counted as line ends in JavaScript
    // source, hence the escapes.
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

// Recurses through lists and objects. On failure the text written so far stays in out_, so the
// caller must not use it as a finished value.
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
        // The path of a failure gets no list index, so it names the enclosing object keys only.
        if (auto r = Value(j[i]); !r) return r;
      }
      Raw(']');
      return {};
    }
    case nlohmann::json::value_t::object: {
      Raw('{');
      bool first = true;
      // nlohmann::json keeps object keys sorted, so equal objects are written in the same order.
      for (const auto& [key, value] : j.items()) {
        if (!first) Raw(',');
        first = false;
        String(key);
        Raw(':');
        // Adds the key on the way out, as decoding does, so both directions report the same kind
        // of path.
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
