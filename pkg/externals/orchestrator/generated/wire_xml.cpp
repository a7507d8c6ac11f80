/*
 * Turns an XML body into a parsed document, finds child elements by name and converts their
 * character data into scalars. DecodeXml calls Load first; DecodeNode then walks the record's
 * fields, asks HasExactChild once per field and hands the answer to NameMatches for each child. A
 * leaf passes through Text to the DecodeText overload for its type. Failures made by these
 * decoders name no field, since DecodeNode adds the field name through AtField on the way out. No
 * state is shared between calls.
 */
#include "pkg/externals/orchestrator/generated/wire_xml.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/base/text.hpp"

namespace kestovan::openapi::wire_xml_internal {
namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Outcome Invalid(std::string_view type) {
  return std::unexpected(Failure{"", fmt::format("cannot decode the text as {}", type)});
}

// `out` is written only on success, so a failed decode leaves the earlier value in place.
template <class Int>
Outcome DecodeInteger(std::string_view text, Int& out, std::string_view type) {
  text = Trim(text);
  if (text.empty()) {
    out = 0;
    return {};
  }
  // from_chars takes a minus sign but no plus, so "+17" must lose its sign to read as 17.
  if (text.front() == '+') text.remove_prefix(1);
  Int v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return std::unexpected(Failure{"", fmt::format("number out of range for {}", type)});
  }
  // Parsing stops at the first character that fits no integer: "5.0" stops at the point and fails
  // here instead of reading as 5.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Invalid(type);
  out = v;
  return {};
}

}  // namespace

// parse_ws_pcdata keeps text made only of blanks, which pugixml drops by default; without it a
// blank string field would read as empty.
Result<void> Load(pugi::xml_document& doc, std::string_view body) {
  // Without parse_doctype nothing of a document type declaration is read, so no entity
  // defined there (nor any external resource) is ever expanded.
  const auto result =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!result) return Failf("xml: invalid XML at byte {}", result.offset);
  if (!doc.document_element()) return Failf("xml: no root element");
  return {};
}

std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

// Looks at all children before any is decoded, so an exact name late in the document still rules
// out a case-folded one before it.
bool HasExactChild(const pugi::xml_node& node, std::string_view name) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element && child.name() == name) return true;
  }
  return false;
}

bool NameMatches(const pugi::xml_node& child, std::string_view name, bool exact) {
  if (child.type() != pugi::node_element) return false;
  return exact ? child.name() == name : text::EqualFold(child.name(), name);
}

Outcome DecodeText(std::string_view text, std::string& out) {
  out = text;
  return {};
}

Outcome DecodeText(std::string_view text, bool& out) {
  text = Trim(text);
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      out = true;
      return {};
    }
  }
  for (std::string_view f : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      out = false;
      return {};
    }
  }
  return Invalid("boolean");
}

Outcome DecodeText(std::string_view text, int32_t& out) {
  return DecodeInteger(text, out, "int32");
}

Outcome DecodeText(std::string_view text, int64_t& out) {
  return DecodeInteger(text, out, "int64");
}

Outcome DecodeText(std::string_view text, float& out) {
  text = Trim(text);
  if (text.empty()) {
    out = 0;
    return {};
  }
  if (text.front() == '+') text.remove_prefix(1);
  double v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ptr != text.data() + text.size()) return Invalid("float32");
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large fails like any value beyond the 32-bit range.
    v = std::fabs(std::strtod(std::string(text).c_str(), nullptr));
    // strtod tells the two range errors apart: 1e-400 gives about 0 and 1e400 infinity. Without
    // fabs, -1e400 would also be below 1 and read as zero.
    if (v < 1) {
      out = 0;
      return {};
    }
  } else if (r.ec != std::errc()) {
    // A lone "+" gets here: nothing is left after the sign, so the end check above holds although
    // no number was parsed.
    return Invalid("float32");
  }
  return wire_json_internal::ToFloat32(v, out);
}

Outcome DecodeText(std::string_view text, Time& out) {
  auto t = Time::Parse(text);
  if (!t) return std::unexpected(Failure{"", "not an RFC 3339 time"});
  out = *t;
  return {};
}

}  // namespace kestovan::openapi::wire_xml_internal
