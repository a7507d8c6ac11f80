// pkg/externals/orchestrator/generated/wire_json_fields.hpp
//
// The part of the record codec (wire_json_codec.hpp) that does not depend on a record's type.
// Each record type hands its fields over once, as a table of keys with one small function per
// field that decodes or encodes that field; the loops over a received object's members and
// over a sent record's fields are compiled once, here, for every type. The codec is compiled
// for every record on the wire, so what stays per type is only those field functions.
//
// The receiving and sending rules are wire_json.hpp's. A table refers to the key texts it was
// built from (the records' declarations); it is immutable once built and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/externals/orchestrator/generated/json_reader.hpp"
#include "pkg/externals/orchestrator/generated/wire_json.hpp"

namespace kestovan::openapi::wire_json_internal {

class Writer;

// The receiving side of one record type: its fields in declared order (as FlatFields gives
// them) and the look-up of a received key without regard to ASCII letter case.
class FieldDecoders {
 public:
  // Decodes the next value into one field of `record`, emptied first when `reset`.
  using DecodeFn = Outcome (*)(JsonReader& r, void* record, bool reset);
  struct Field {
    std::string_view key;
    DecodeFn decode;
  };

  FieldDecoders(std::string_view type_name, std::vector<Field> fields);

  // Reads the next value, null or an object, into `record`, a record of this table's type.
  // A key equal to a field's key wins over one that only equals it without regard to case;
  // among those, the first in byte order wins; a repeated key keeps its last value. Of the
  // failing fields the first declared one is reported.
  Outcome Decode(JsonReader& r, void* record) const;

 private:
  struct Folded {
    std::string key;  // the field key in lower case
    size_t index;
  };
  enum class KeyMatch : unsigned char { kNone, kFolded, kExact };
  class KeyChoice;

  // Calls fn(index, match) for each field whose key equals `key` without regard to ASCII case.
  template <class Fn>
  void ForEachMatch(std::string_view key, Fn&& fn) const;

  std::string_view type_name_;
  std::vector<Field> fields_;
  // The fields of one folded key: by_folded_key_[first, end).
  struct Slot {
    uint32_t first;
    uint32_t end;
  };

  std::vector<Folded> by_folded_key_;  // sorted by folded key
  std::vector<Slot> slots_;            // open addressing by folded hash
  size_t mask_ = 0;
};

// The sending side of one record type: its fields in declared order with their keys.
class FieldEncoders {
 public:
  // Writes the value of one field of `record`.
  using EncodeFn = Outcome (*)(Writer& w, const void* record);
  // Whether an optional field of `record` is empty, and so left out.
  using EmptyFn = bool (*)(const void* record);
  struct Field {
    std::string_view key;
    EncodeFn encode;
    EmptyFn empty;  // null for a field that is always written
  };

  explicit FieldEncoders(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // Writes `record`, a record of this table's type, as an object of its fields.
  Outcome Encode(Writer& w, const void* record) const;

 private:
  std::vector<Field> fields_;
};

}  // namespace kestovan::openapi::wire_json_internal
