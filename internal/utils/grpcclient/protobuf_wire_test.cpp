/*
 * Pins the wire format byte by byte, with writer and reader tested apart against literal bytes, so
 * a mistake shared by both cannot cancel out. The reader is driven through ForEachField, which
 * covers Next and the callback's error path together.
 */
#include "internal/utils/grpcclient/protobuf_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::grpcclient {
namespace {

using namespace std::string_literals;

TEST(ProtoWriterTest, WritesTheWireBytesAndOmitsDefaultScalars) {
  struct Case {
    const char* what;
    void (*write)(ProtoWriter&);
    std::string bytes;
  };
  // 150 is written as 96 01: its low seven bits are 0x16, plus the continuation bit, then 1. Field
  // 16 as a string has the tag 16 << 3 | 2 = 130, which no longer fits in seven bits and takes two
  // bytes. Its literal is split because "\x01a" would read as a single hex escape.
  const std::vector<Case> cases = {
      {"int32", [](ProtoWriter& w) { w.Int32(1, 150); }, "\x08\x96\x01"s},
      {"negative int32, ten bytes", [](ProtoWriter& w) { w.Int32(1, -1); },
       "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"bool", [](ProtoWriter& w) { w.Bool(3, true); }, "\x18\x01"s},
      {"string", [](ProtoWriter& w) { w.String(2, "testing"); }, "\x12\x07testing"s},
      {"field number above 15", [](ProtoWriter& w) { w.String(16, "a"); },
       "\x82\x01\x01"
       "a"s},
      {"defaults omitted",
       [](ProtoWriter& w) {
         w.Int32(1, 0);
         w.Bool(2, false);
         w.String(3, "");
       },
       ""s},
      {"empty message and repeated string kept",
       [](ProtoWriter& w) {
         w.Message(1, "");
         w.RepeatedString(2, "");
       },
       "\x0a\x00\x12\x00"s},
  };
  for (const auto& c : cases) {
    ProtoWriter writer;
    c.write(writer);
    EXPECT_EQ(writer.bytes(), c.bytes) << c.what;
  }
}

TEST(ProtoReaderTest, ReadsEachFieldAndSkipsFixedWidthOnes) {
  // Tags 0x11 and 0x1d announce eight and four filler bytes. If the reader skipped the wrong
  // width, the fields after them would come out wrong.
  const std::string message = "\x08\x96\x01"s + "\x11" + std::string(8, '\x07') + "\x1d" +
                              std::string(4, '\x07') +
                              "\x22\x03"
                              "abc"s +
                              "\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;
  std::vector<std::string> seen;
  auto read = ForEachField(message, [&](const ProtoReader::Field& field) -> Result<> {
    seen.push_back(fmt::format("{}:{}:{}:{}", field.number, static_cast<int>(field.type),
                               field.varint, field.bytes));
    return {};
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:0:150:", "2:1:0:", "3:5:0:", "4:2:0:abc",
                                            "5:0:18446744073709551615:"}));
}

TEST(ProtoReaderTest, RefusesMalformedMessages) {
  // The s suffix keeps the zero byte in "\x00\x01"; a plain literal would end there and read as an
  // empty, valid message. The tag 0x0b is field 1 with wire type 3, which Next refuses.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated tag", "\x82"s},
      {"truncated varint value", "\x08"s},
      {"varint of eleven bytes", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"length past the end",
       "\x12\x05"
       "ab"s},
      {"truncated fixed64", "\x11\x01\x02"s},
      {"field number 0", "\x00\x01"s},
      {"group wire type", "\x0b\x0c"s},
  };
  for (const auto& [what, bytes] : cases) {
    auto read = ForEachField(bytes, [](const ProtoReader::Field&) -> Result<> { return {}; });
    EXPECT_FALSE(read) << what;
  }
}

TEST(ProtoReaderTest, AnErrorOfTheCallerEndsTheWalk) {
  int calls = 0;
  // Two valid fields, so a count of 1 proves the second was never delivered.
  auto read = ForEachField("\x08\x01\x10\x02"s, [&](const ProtoReader::Field&) -> Result<> {
    ++calls;
    return Failf("refused");
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "refused");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestovan::grpcclient
