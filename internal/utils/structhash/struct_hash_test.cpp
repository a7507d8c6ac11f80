/*
 * Pins the structure hash to fixed bytes and numbers, using small records that each bring out a
 * few conversion rules. Encoded shows the canonical bytes as hex, and Hash goes through
 * GetStructHash to the final number. Where a tree is easier to read than bytes, the expected tree
 * is compared with what the reference TreeBuilder makes of the same record. The literals are the
 * stored format written down: an edit that forces one of them to change also changes hashes
 * already saved in files.
 */
#include "internal/utils/structhash/struct_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/structhash_oracle/tree_builder.hpp"

namespace kestovan::structhash {

namespace oracle {
// Failures show a tree as its encoding.
void PrintTo(const Tree& tree, std::ostream* os);
}  // namespace oracle

namespace {

using oracle::Hex;
using oracle::List;
using oracle::Map;
using oracle::Tree;
using oracle::TreeBuilder;
using reflect::kOptional;
using reflect::kRequired;

using StrMap = std::map<std::string, std::string>;
using IntBoolMap = std::map<int32_t, bool>;

// Map types appear in these field lists through aliases such as StrMap, because the comma in
// std::map<K, V> would split the macro argument in two. The key "cpuLimit,omitempty" checks that a
// key ends at its first comma.
#define KESTOVAN_FIELDS_Example(X)                    \
  X(std::string, Name, "name", kRequired)             \
  X(std::vector<int32_t>, Ports, "ports", kRequired)  \
  X(float, CpuLimit, "cpuLimit,omitempty", kOptional) \
  X(std::optional<StrMap>, Note, "note", kOptional)
KESTOVAN_RECORD(Example);

#define KESTOVAN_FIELDS_Replica(X) X(std::string, Uuid, "uuid", kRequired)
KESTOVAN_RECORD(Replica);

#define KESTOVAN_FIELDS_Link(X)           \
  X(std::string, Name, "name", kRequired) \
  X(std::vector<Replica>, Replicas, "replicas", kRequired)
KESTOVAN_RECORD(Link);
using LinkMap = std::map<std::string, Link>;

// Tags, Labels and LinkByName differ on purpose: an optional list, an optional map and a plain map
// encode as 80, f6 and a0 when nothing is put in them.
#define KESTOVAN_FIELDS_Service(X)                                    \
  X(std::string, Id, "id", kRequired)                                 \
  X(std::vector<Replica>, Replicas, "replicas", kRequired)            \
  X(std::vector<Link>, Links, "links", kOptional)                     \
  X(std::optional<std::vector<std::string>>, Tags, "tags", kOptional) \
  X(std::optional<StrMap>, Labels, "labels", kOptional)               \
  X(LinkMap, LinkByName, "linkByName", kOptional)                     \
  X(std::optional<Link>, Primary, "primary", kOptional)
KESTOVAN_RECORD(Service);

// Keys fall back to the declared name; a later field with the same key wins.
#define KESTOVAN_FIELDS_Keys(X)                    \
  X(std::string, NoKey, "", kRequired)             \
  X(std::string, Hidden, "-", kRequired)           \
  X(std::string, Options, ",omitempty", kRequired) \
  X(int64_t, First, "same", kRequired)             \
  X(int64_t, Second, "same", kRequired)
KESTOVAN_RECORD(Keys);

#define KESTOVAN_FIELDS_Numbers(X)                     \
  X(int32_t, Int, "int", kRequired)                    \
  X(double, Double, "double", kRequired)               \
  X(uint16_t, Unsigned, "unsigned", kRequired)         \
  X(std::optional<int32_t>, Maybe, "maybe", kRequired) \
  X(IntBoolMap, ByPort, "byPort", kRequired)
KESTOVAN_RECORD(Numbers);

#define KESTOVAN_FIELDS_Free(X) X(nlohmann::json, Value, "value", kRequired)
KESTOVAN_RECORD(Free);

// A record embedding another (an anonymous member).
#define KESTOVAN_FIELDS_Embedding(X)        \
  X(Replica, Inner, "", reflect::kEmbedded) \
  X(std::string, Id, "id", kRequired)
KESTOVAN_RECORD(Embedding);

// Takes any kind the encoder supports, not just records, so single numbers and bare lists can be
// checked without a record around them.
template <class T>
std::string Encoded(const T& value, const std::vector<std::string>& ignore = {}) {
  return Hex(EncodeStructure(value, ignore));
}

template <class T>
uint64_t Hash(const T& value, const std::vector<std::string>& ignore = {}) {
  // An error is reported by the expectation and then replaced by 0, so the calling test goes on
  // with its other checks.
  auto hash = GetStructHash(value, ignore);
  EXPECT_TRUE(hash.has_value());
  return hash.value_or(0);
}

TEST(StructHashTest, WorkedExample) {
  const Example example{.Name = "web", .Ports = {443, 80}, .CpuLimit = 0.5f, .Note = std::nullopt};
  // a4 opens a map of four. Shorter keys come first, so the order is name, note, ports, cpuLimit,
  // and name precedes note because 61 is below 6f in their second letters. The absent note is f6,
  // the ports are sorted to 80 (18 50) and 443 (19 01 bb), and 0.5 fits a half-precision number,
  // f9 38 00.
  EXPECT_EQ(Encoded(example),
            "a4 64 6e 61 6d 65 63 77 65 62 64 6e 6f 74 65 f6 65 70 6f 72 74 73 82 18 50 19 01 bb "
            "68 63 70 75 4c 69 6d 69 74 f9 38 00");
  // This is the XXH64 of exactly the bytes above, so if only this check fails, the hashing step
  // has changed and not the encoding.
  EXPECT_EQ(Hash(example), 0xb53d3f4086b15ca0u);
  // A pointer or an optional holding the record hashes as the record.
  EXPECT_EQ(Hash(&example), 0xb53d3f4086b15ca0u);
  EXPECT_EQ(Hash(std::optional<Example>(example)), 0xb53d3f4086b15ca0u);
}

TEST(StructHashTest, OrderOfListsAndMapsDoesNotCount) {
  Service a{.Id = "s",
            .Replicas = {{"r1"}, {"r2"}, {"r3"}},
            .Links = {{"db", {{"x"}, {"y"}}}, {"cache", {}}},
            .Labels = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}};
  Service b = a;
  b.Replicas = {{"r3"}, {"r1"}, {"r2"}};
  // Both levels are shuffled: the links themselves and the replicas inside "db". Inner lists must
  // be sorted first, or the two "db" links would have different bytes and could sort differently.
  b.Links = {{"cache", {}}, {"db", {{"y"}, {"x"}}}};
  b.Labels = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Hash(a), Hash(b));
  // An added element must still count: sorting changes the order of a list, not its content or its
  // length.
  b.Replicas.push_back({"r4"});
  EXPECT_NE(Hash(a), Hash(b));

  // Free-form JSON objects and arrays too.
  EXPECT_EQ(Hash(Free{nlohmann::json::parse(R"({"x":[3,1,2],"y":{"p":1,"q":2}})")}),
            Hash(Free{nlohmann::json::parse(R"({"y":{"q":2,"p":1},"x":[2,3,1]})")}));
}

TEST(StructHashTest, AbsentListsAreEmptyButAbsentMapsAreNull) {
  Service absent{.Id = "s"};
  Service empty = absent;
  empty.Tags = std::vector<std::string>{};
  EXPECT_EQ(Hash(absent), Hash(empty));
  // Tags is already set in `empty` but hashes like an absent list, so the difference comes from
  // Labels alone: f6 when absent, a0 when empty.
  empty.Labels = std::map<std::string, std::string>{};
  EXPECT_NE(Hash(absent), Hash(empty));

  EXPECT_EQ(Encoded(absent),
            // id, tags (empty list), links, labels (null), primary (null), replicas,
            // linkByName (empty map: a plain map field is always present)
            "a7 62 69 64 61 73 64 74 61 67 73 80 65 6c 69 6e 6b 73 80 66 6c 61 62 65 6c 73 f6 "
            "67 70 72 69 6d 61 72 79 f6 68 72 65 70 6c 69 63 61 73 80 6a 6c 69 6e 6b 42 79 4e "
            "61 6d 65 a0");
}

TEST(StructHashTest, IgnorePaths) {
  const Service service{.Id = "s",
                        .Replicas = {{"r1"}},
                        .Links = {{"db", {{"x"}}}, {"cache", {{"y"}}}},
                        .LinkByName = {{"db", {"db", {{"x"}}}}},
                        .Primary = Link{"db", {{"x"}}}};
  const Tree everything = TreeBuilder({}).Convert(service);
  // Refers into `everything`, which therefore has to stay alive as long as the cases use it.
  const auto& all = std::get<Map>(everything.value);

  struct Case {
    std::vector<std::string> ignore;
    std::function<void(Map&)> expect;  // applied to the full tree
  };
  // Sorted by encoding: "db" is the shorter text.
  const Tree bareLinks = List{Map{{"name", "db"}}, Map{{"name", "cache"}}};
  // The row expecting no change holds paths that match no field: "links.name.deeper" continues
  // below a text, and "Id" is the declared name while the field's key is "id".
  const std::vector<Case> cases = {
      {{"replicas"}, [](Map& m) { m.erase("replicas"); }},
      {{"links.replicas"}, [&](Map& m) { m["links"] = bareLinks; }},
      // Map entries add nothing to the path, so map values' fields are reached the same way.
      {{"linkByName.replicas", "primary.replicas"},
       [](Map& m) {
         m["linkByName"] = Map{{"db", Map{{"name", "db"}}}};
         m["primary"] = Map{{"name", "db"}};
       }},
      {{"nothing", "links.nothing", "links.name.deeper", "Id", ""}, [](Map&) {}},
      {{"id", "replicas", "links", "tags", "labels", "linkByName", "primary"},
       [](Map& m) { m.clear(); }},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy of the full tree, so rows do not affect one another. The
    // comparison checks the reference builder; the property test then holds the encoder to that
    // builder.
    Map expected = all;
    c.expect(expected);
    EXPECT_EQ(TreeBuilder(c.ignore).Convert(service), Tree(expected))
        << ::testing::PrintToString(c.ignore);
  }
  // A record whose fields are all left out is the empty map.
  EXPECT_EQ(
      Encoded(service, {"id", "replicas", "links", "tags", "labels", "linkByName", "primary"}),
      "a0");
  // The empty path is skipped, while "unknown" becomes a segment that no field matches; neither
  // may alter the hash.
  EXPECT_EQ(Hash(service, {"", "unknown"}), Hash(service));
}

TEST(StructHashTest, EmbeddedRecordsAreFieldsOfTheRecordEmbeddingThem) {
  const Embedding embedding{.Inner = {"r1"}, .Id = "s"};
  // No entry appears for Inner: a2 counts id and uuid side by side, with id first because its key
  // is shorter.
  EXPECT_EQ(Encoded(embedding), "a2 62 69 64 61 73 64 75 75 69 64 62 72 31");
  // The path is "uuid" with no segment for the embedded record, and the map head drops to a1
  // because ignored fields are not counted.
  EXPECT_EQ(Encoded(embedding, {"uuid"}), "a1 62 69 64 61 73");
  EXPECT_EQ(Encoded(embedding), Hex(oracle::EncodeCanonical(TreeBuilder({}).Convert(embedding))));
}

TEST(StructHashTest, FieldKeys) {
  const Keys keys{.NoKey = "n", .Hidden = "h", .Options = "o", .First = 1, .Second = 2};
  // The key ",omitempty" is empty up to its comma, so Options falls back to its name just as NoKey
  // does. Of the two fields keyed "same", only Second remains, hence 2.
  const Tree expected =
      Map{{"NoKey", "n"}, {"Hidden", "h"}, {"Options", "o"}, {"same", int64_t{2}}};
  EXPECT_EQ(TreeBuilder({}).Convert(keys), expected);
  // Ignore paths name fields by their keys.
  EXPECT_EQ(TreeBuilder({"Hidden", "same"}).Convert(keys),
            Tree(Map{{"NoKey", "n"}, {"Options", "o"}}));
}

TEST(StructHashTest, NumberKinds) {
  const Numbers numbers{.Int = 5,
                        .Double = 5.0,
                        .Unsigned = 7,
                        .Maybe = std::nullopt,
                        .ByPort = {{443, true}, {-1, false}}};
  // The expected values name int64_t and uint64_t because trees compare by kind as well as by
  // value. Integer map keys turn into decimal text, so -1 becomes "-1".
  EXPECT_EQ(TreeBuilder({}).Convert(numbers),
            Tree(Map{{"int", int64_t{5}},
                     {"double", 5.0},
                     {"unsigned", uint64_t{7}},
                     {"maybe", nullptr},
                     {"byPort", Map{{"443", true}, {"-1", false}}}}));
  // The integer 5 and the number 5.0 differ.
  EXPECT_EQ(Encoded(int32_t{5}), "05");
  EXPECT_EQ(Encoded(5.0), "f9 45 00");
  // 0.1f is exact in single precision but not in half, so it takes fa and four bytes. It is
  // widened and not rounded again, so it differs from the double 0.1, which takes fb and eight
  // bytes.
  EXPECT_EQ(Encoded(0.1f), "fa 3d cc cc cd");
  EXPECT_EQ(Encoded(0.5f), "f9 38 00");
  // A set optional holding 0 encodes as the number, not as null.
  EXPECT_EQ(Encoded(std::optional<int32_t>(0)), "00");
  EXPECT_EQ(Encoded(static_cast<const Example*>(nullptr)), "f6");
  // Booleans sort by their bytes like any element, so false (f4) comes before true (f5).
  EXPECT_EQ(Encoded(std::vector<bool>{true, false}), "82 f4 f5");
  EXPECT_EQ(Encoded(std::array<int32_t, 3>{3, 1, 2}), "83 01 02 03");
}

TEST(StructHashTest, FreeFormJsonNumbersAreDoubles) {
  struct Case {
    const char* json;
    const char* hex;
  };
  // 18446744073709551615 is 2^64 - 1, which rounds to 2^64 as a double and then fits a single, fa
  // 5f 80 00 00. The array sorts by encoded bytes: 1.5 (3e 00), 2 (40 00), 10 (49 00). Negative
  // zero keeps its sign bit.
  const Case cases[] = {
      {"null", "f6"},
      {"5", "f9 45 00"},
      {"-2", "f9 c0 00"},
      {"0.5", "f9 38 00"},
      {"0.1", "fb 3f b9 99 99 99 99 99 9a"},
      {"18446744073709551615", "fa 5f 80 00 00"},
      {"-0.0", "f9 80 00"},
      {"true", "f5"},
      {R"("x")", "61 78"},
      {"[10, 2, 1.5]", "83 f9 3e 00 f9 40 00 f9 49 00"},
      {R"({"b": {}, "a": []})", "a2 61 61 80 61 62 a0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(nlohmann::json::parse(c.json)), c.hex) << c.json;
  }
}

TEST(StructHashTest, ListsSortByEncodedElements) {
  // 80 (18 50) before 443 (19 01 bb); a negative number (major type 1) after every unsigned;
  // texts by length head first.
  EXPECT_EQ(Encoded(std::vector<int64_t>{443, -1, 80, 0}), "84 00 18 50 19 01 bb 20");
  // "b" (61 62) comes before "aa" (62 61 61) because the first byte holds the length, so this is
  // not alphabetical order.
  EXPECT_EQ(Encoded(std::vector<std::string>{"b", "aa", "a"}), "83 61 61 61 62 62 61 61");
  // Nested lists are sorted before their parent is.
  EXPECT_EQ(Encoded(std::vector<std::vector<int32_t>>{{2, 1}, {1}}), "82 81 01 82 01 02");
}

}  // namespace

namespace oracle {
// GoogleTest looks for PrintTo in the namespace of the printed type, so the body stands outside
// the unnamed namespace and matches the declaration near the top.
void PrintTo(const Tree& tree, std::ostream* os) { *os << Hex(EncodeCanonical(tree)); }
}  // namespace oracle

}  // namespace kestovan::structhash
