/*
 * Encodes and decodes protobuf fields over plain byte strings. The writer appends a tag and then a
 * value to out_ and has no failure path, while the reader eats rest_ from the front and reports
 * malformed input as an error. ForEachField drives one reader to the end of a message. Field bytes
 * are views into that message, so its storage must outlive them.
 */
#include "internal/utils/grpcclient/protobuf_wire.hpp"

namespace kestovan::grpcclient {

// Field 2 of wire type 2 gives 2 << 3 | 2 = 0x12. Widening before the shift keeps the top bits of
// a large field number.
void ProtoWriter::Tag(uint32_t field, int wire_type) {
  Varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
}

// Low seven bits go first, with the high bit set while more follow: 200 becomes c8 01. Zero still
// takes one byte.
void ProtoWriter::Varint(uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ProtoWriter::Int32(uint32_t field, int32_t value) {
  if (value == 0) return;
  Tag(field, static_cast<int>(ProtoReader::WireType::kVarint));
  // A negative int32 goes on the wire sign-extended to ten bytes.
  Varint(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void ProtoWriter::Bool(uint32_t field, bool value) {
  if (!value) return;
  Tag(field, static_cast<int>(ProtoReader::WireType::kVarint));
  Varint(1);
}

void ProtoWriter::String(uint32_t field, std::string_view value) {
  if (value.empty()) return;
  Message(field, value);
}

void ProtoWriter::Message(uint32_t field, std::string_view encoded) {
  Tag(field, static_cast<int>(ProtoReader::WireType::kLengthDelimited));
  Varint(encoded.size());
  out_.append(encoded);
}

Result<uint64_t> ProtoReader::ReadVarint() {
  uint64_t value = 0;
  // Shifts run from 0 to 63 in steps of 7, which allows ten bytes.
  for (int shift = 0; shift < 64; shift += 7) {
    if (rest_.empty()) return Failf("truncated varint");
    const auto byte = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return Failf("varint longer than ten bytes");
}

Result<std::optional<ProtoReader::Field>> ProtoReader::Next() {
  if (rest_.empty()) return std::nullopt;
  auto tag = ReadVarint();
  if (!tag) return Fail(tag.error());
  Field field;
  field.number = static_cast<uint32_t>(*tag >> 3);
  if (field.number == 0) return Failf("field number 0");
  field.type = static_cast<WireType>(*tag & 7);
  switch (field.type) {
    case WireType::kVarint: {
      auto value = ReadVarint();
      if (!value) return Fail(value.error());
      field.varint = *value;
      return field;
    }
    case WireType::kLengthDelimited: {
      auto length = ReadVarint();
      if (!length) return Fail(length.error());
      // Must come before the cut: substr would quietly shorten the bytes, and remove_prefix past
      // the end is undefined.
      if (*length > rest_.size()) return Failf("field {} longer than its message", field.number);
      field.bytes = rest_.substr(0, *length);
      rest_.remove_prefix(*length);
      return field;
    }
    case WireType::kFixed64:
    case WireType::kFixed32: {
      const size_t width = field.type == WireType::kFixed64 ? 8 : 4;
      if (width > rest_.size()) return Failf("truncated fixed-width field {}", field.number);
      // The value is dropped; the caller sees only number and type.
      rest_.remove_prefix(width);
      return field;
    }
  }
  // Wire types 3, 4, 6 and 7 match no case and end here.
  return Failf("field {} of unsupported wire type {}", field.number, *tag & 7);
}

Result<> ForEachField(std::string_view message,
                      const std::function<Result<>(const ProtoReader::Field&)>& on_field) {
  ProtoReader reader(message);
  for (;;) {
    auto field = reader.Next();
    if (!field) return Fail(field.error());
    if (!*field) return {};
    if (auto handled = on_field(**field); !handled) return handled;
  }
}

}  // namespace kestovan::grpcclient
