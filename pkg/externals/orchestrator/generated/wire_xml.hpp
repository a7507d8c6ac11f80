// pkg/externals/orchestrator/generated/wire_xml.hpp
//
// The XML reading of an orchestrator answer, for the rare answer that declares an XML content
// type. Derived from the record declarations like the JSON codec.
//
//   Result<T> DecodeXml<T>(body)   T a record or a std::vector of records
//
// The root element stands for the record, whatever its name; for a list, the root element is
// its one entry. A field is read from the child elements named like the field: its declared
// name ("BackupHistoryUuid") exactly, or else without regard to ASCII letter case, which also
// takes the lower-camel JSON key ("backupHistoryUuid"); when any child matches exactly, only
// the exact matches count. Each matching element of a list field adds one entry; for any other
// field the matching elements apply in turn, so the last one wins (and nested records merge).
// Unknown elements and all attributes are ignored; absent elements leave fields empty.
// Values are the element's character data (CDATA included): texts as they stand; numbers and
// booleans with surrounding blanks trimmed, empty meaning 0 or false; integers in decimal,
// range-checked; 32-bit floats rounded to the nearest 32-bit value, out of range failing;
// booleans as 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False; points in time as RFC 3339 text
// (empty failing). Maps and free-form JSON fields have no XML form and stay empty. Entities are
// expanded, but no external entity or document type is ever loaded. Failures are values.
//
// Pure functions; thread-safe.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/reflect/record.hpp"
#include "pkg/externals/orchestrator/generated/records_base.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::openapi {

namespace wire_xml_internal {

using wire_json_internal::AtField;
using wire_json_internal::Failure;
using wire_json_internal::Outcome;

Result<void> Load(pugi::xml_document& doc, std::string_view body);
// Character data directly inside `node`.
std::string Text(const pugi::xml_node& node);
bool HasExactChild(const pugi::xml_node& node, std::string_view name);
bool NameMatches(const pugi::xml_node& child, std::string_view name, bool exact);

Outcome DecodeText(std::string_view text, std::string& out);
Outcome DecodeText(std::string_view text, bool& out);
Outcome DecodeText(std::string_view text, int32_t& out);
Outcome DecodeText(std::string_view text, int64_t& out);
Outcome DecodeText(std::string_view text, float& out);
Outcome DecodeText(std::string_view text, Time& out);

template <class T>
Outcome DecodeNode(const pugi::xml_node& node, T& out);

template <class T>
Outcome DecodeNode(const pugi::xml_node& node, T& out) {
  if constexpr (reflect::Record<T>) {
    Outcome result;
    reflect::ForEachField<T>([&](const auto& field) {
      using Member = typename std::decay_t<decltype(field)>::member_type;
      if (!result) return;
      const bool exact = HasExactChild(node, field.name);
      for (const auto& child : node.children()) {
        if (!NameMatches(child, field.name, exact)) continue;
        if constexpr (reflect::IsVector<Member>::value) {
          auto& list = field.Get(out);
          list.emplace_back();
          result = AtField(DecodeNode(child, list.back()), field.name);
        } else {
          result = AtField(DecodeNode(child, field.Get(out)), field.name);
        }
        if (!result) return;
      }
    });
    return result;
  } else if constexpr (std::is_same_v<T, Json> || reflect::IsOptional<T>::value) {
    return {};  // maps and free-form values have no XML form
  } else {
    return DecodeText(Text(node), out);
  }
}

}  // namespace wire_xml_internal

// Decodes an XML body into a record or a list of records by the rules above.
template <WireRecord T>
Result<T> DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  if (auto loaded = wire_xml_internal::Load(doc, body); !loaded) return Fail(loaded.error());
  T out{};
  wire_json_internal::Outcome decoded;
  if constexpr (reflect::IsVector<T>::value) {
    decoded = wire_xml_internal::DecodeNode(doc.document_element(), out.emplace_back());
  } else {
    decoded = wire_xml_internal::DecodeNode(doc.document_element(), out);
  }
  if (!decoded) {
    return Fail(wire_json_internal::ToError(
        "xml", "decode", wire_json_internal::TopLevelName<T>::value, decoded.error()));
  }
  return out;
}

}  // namespace kestovan::openapi
