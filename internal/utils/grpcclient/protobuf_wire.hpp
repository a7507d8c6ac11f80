// internal/utils/grpcclient/protobuf_wire.hpp
//
// The protocol-buffers wire format, as far as the worker's own messages need it: fields of
// varints (int32, bool) and of length-delimited bytes (strings, bytes, nested messages).
// ProtoWriter appends fields in the order they are written; a default value (0, false, empty)
// is written only when asked for, since proto3 omits it. ProtoReader walks the fields of one
// message; fields of a number or type the caller does not know are skipped by the caller
// (nothing to do: Next moves past them), and a truncated or malformed message is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::grpcclient {

class ProtoWriter {
 public:
  // proto3 scalars: nothing is written for 0, false or "".
  void Int32(uint32_t field, int32_t value);
  void Bool(uint32_t field, bool value);
  void String(uint32_t field, std::string_view value);
  // A nested message (or a repeated element): always written, even when empty.
  void Message(uint32_t field, std::string_view encoded);
  // A repeated string element: always written, even when empty.
  void RepeatedString(uint32_t field, std::string_view value) { Message(field, value); }

  const std::string& bytes() const { return out_; }

 private:
  void Tag(uint32_t field, int wire_type);
  void Varint(uint64_t value);
  std::string out_;
};

class ProtoReader {
 public:
  enum class WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };
  struct Field {
    uint32_t number = 0;
    WireType type = WireType::kVarint;
    uint64_t varint = 0;     // kVarint
    std::string_view bytes;  // kLengthDelimited
  };

  explicit ProtoReader(std::string_view message) : rest_(message) {}
  // The next field, nullopt at the end of the message, or an error for a malformed one.
  Result<std::optional<Field>> Next();

 private:
  Result<uint64_t> ReadVarint();
  std::string_view rest_;
};

// Calls `on_field` for each field of `message` in order; the first error (of the message or of
// `on_field`) ends the walk and is returned.
Result<> ForEachField(std::string_view message,
                      const std::function<Result<>(const ProtoReader::Field&)>& on_field);

}  // namespace kestovan::grpcclient
