/*
 * Runs ToEnvSlice over small records and compares the whole entry list or the exact error text.
 * Flat records come from a KESTOVAN_FIELDS_ list, while those that embed another record or hold a
 * map spell out Fields() by hand. The marks in these declarations are the real test input, so
 * changing a mark or the order of fields changes the expected results.
 */
#include "internal/utils/envtag/env_slice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestovan::envtag {
namespace {

using reflect::kEmbedded;
using reflect::kRequired;

// The order of the rows is the order of the entries, and the designated initializers in the tests
// must follow it too. Secret is marked "-", so its value must not turn up in the output.
#define KESTOVAN_FIELDS_Storage(X)                                     \
  X(std::string, Bucket, "", kRequired, "BUCKET")                      \
  X(std::string, Region, "", kRequired, "REGION,omitempty")            \
  X(std::vector<std::string>, Paths, "", kRequired, "PATHS,omitempty") \
  X(std::string, Secret, "", kRequired, "-")
KESTOVAN_ENV_RECORD(Storage);

// A settings record embedding another one, declared by hand as such records are.
struct BackupSettings {
  static constexpr std::string_view kTypeName = "BackupSettings";
  std::string Name;
  Storage storage;
  int32_t Retention{};
  int64_t Size{};
  bool Compress{};
  bool Verify{};
  uint16_t Port{};
  double Ratio{};
  std::string Unmarked;
  std::string EmptyName;
  static constexpr auto Fields() {
    using reflect::Field;
    using S = BackupSettings;
    // The embedded Storage has no mark and stands second, so its entries land between NAME and
    // RETENTION. PORT puts an unknown piece before omitempty, to show that the option is found in
    // any later position. EmptyName has nothing before its comma and therefore no name.
    return std::tuple{
        Field<S, std::string>{"Name", "", &S::Name, kRequired, "NAME"},
        Field<S, Storage>{"Storage", "", &S::storage, kEmbedded},
        Field<S, int32_t>{"Retention", "", &S::Retention, kRequired, "RETENTION,omitempty"},
        Field<S, int64_t>{"Size", "", &S::Size, kRequired, "SIZE"},
        Field<S, bool>{"Compress", "", &S::Compress, kRequired, "COMPRESS"},
        Field<S, bool>{"Verify", "", &S::Verify, kRequired, "VERIFY,omitempty"},
        Field<S, uint16_t>{"Port", "", &S::Port, kRequired, "PORT,other,omitempty"},
        Field<S, double>{"Ratio", "", &S::Ratio, kRequired, "RATIO,omitempty"},
        Field<S, std::string>{"Unmarked", "", &S::Unmarked},
        Field<S, std::string>{"EmptyName", "", &S::EmptyName, kRequired, ",omitempty"}};
  }
};

using Entries = std::vector<std::string>;

TEST(ToEnvSliceTest, EntriesInVisitingOrderWithEmbeddedRecordsInPlace) {
  BackupSettings s;
  s.Name = "db";
  s.storage = {.Bucket = "b1", .Region = "eu", .Paths = {"/a", "/b c"}, .Secret = "hidden"};
  s.Retention = -7;
  // Needs more than 32 bits, so a narrowing on the way to text would show.
  s.Size = 1234567890123;
  s.Compress = true;
  s.Verify = true;
  s.Port = 8080;
  s.Ratio = 0.5;
  s.Unmarked = "u";
  s.EmptyName = "e";
  auto env = ToEnvSlice(s);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env, (Entries{"NAME=db", "BUCKET=b1", "REGION=eu", "PATHS=/a;/b c", "RETENTION=-7",
                           "SIZE=1234567890123", "COMPRESS=true", "VERIFY=true", "PORT=8080",
                           "RATIO=0.5"}));
}

TEST(ToEnvSliceTest, OmitEmptyDropsZeroValuesAndOthersStayWithNothingAfterTheSign) {
  BackupSettings s;  // every field at its zero value
  // The pointer form calls ToEnvSlice again on the record itself. Of the zero fields, only those
  // without omitempty remain, which is why SIZE=0 stays while RETENTION goes.
  auto env = ToEnvSlice(&s);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env, (Entries{"NAME=", "BUCKET=", "SIZE=0", "COMPRESS=false"}));
}

#define KESTOVAN_FIELDS_IntList(X) X(std::vector<int32_t>, Ports, "", kRequired, "PORTS")
KESTOVAN_ENV_RECORD(IntList);

// Same element type as IntList with only the mark changed, so the two results differ through the
// mark alone.
#define KESTOVAN_FIELDS_UnmarkedIntList(X) X(std::vector<int32_t>, Ports, "", kRequired, "")
KESTOVAN_ENV_RECORD(UnmarkedIntList);

struct MapField {
  static constexpr std::string_view kTypeName = "MapField";
  std::map<std::string, std::string> Labels;
  static constexpr auto Fields() {
    return std::tuple{reflect::Field<MapField, std::map<std::string, std::string>>{
        "Labels", "", &MapField::Labels, kRequired, "LABELS"}};
  }
};

TEST(ToEnvSliceTest, UnsupportedFields) {
  // Labels is empty and still fails, because Entry picks its branch by the field's type and not by
  // its value.
  auto map = ToEnvSlice(MapField{});
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message(), "unsupported field type for LABELS");

  auto list = ToEnvSlice(IntList{.Ports = {80}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "unsupported slice type for PORTS");

  auto unmarked = ToEnvSlice(UnmarkedIntList{.Ports = {80}});
  ASSERT_TRUE(unmarked);  // a field without a mark is never looked at
  EXPECT_TRUE(unmarked->empty());
}

struct WithEmbeddedFailure {
  static constexpr std::string_view kTypeName = "WithEmbeddedFailure";
  std::string Before;
  IntList list;
  std::string After;
  static constexpr auto Fields() {
    using reflect::Field;
    using S = WithEmbeddedFailure;
    return std::tuple{Field<S, std::string>{"Before", "", &S::Before, kRequired, "BEFORE"},
                      Field<S, IntList>{"IntList", "", &S::list, kEmbedded},
                      Field<S, std::string>{"After", "", &S::After, kRequired, "AFTER"}};
  }
};

// The failing field lies between two good ones. The status of the nested AppendFields becomes the
// outer status, After is then passed over, and the entry already made for Before is dropped, since
// ToEnvSlice returns only the error.
TEST(ToEnvSliceTest, AnEmbeddedFailureIsReturned) {
  auto env = ToEnvSlice(WithEmbeddedFailure{.Before = "b", .list = {.Ports = {1}}, .After = "a"});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), "unsupported slice type for PORTS");
}

TEST(ToEnvSliceTest, AnythingButARecordIsRefusedWithItsTypeName) {
  const auto message = [](const auto& value) {
    auto env = ToEnvSlice(value);
    return env ? std::string("<ok>") : env.error().message();
  };
  // The record check strips the const of the pointed-to type, so this enters the pointer branch,
  // finds null and falls through to the error.
  const Storage* null_record = nullptr;
  EXPECT_EQ(message(42), "ToEnvSlice expects a struct, got int32");
  EXPECT_EQ(message(std::string("x")), "ToEnvSlice expects a struct, got string");
  EXPECT_EQ(message(std::vector<std::string>{}), "ToEnvSlice expects a struct, got []string");
  EXPECT_EQ(message(std::map<std::string, int64_t>{}),
            "ToEnvSlice expects a struct, got map[string]int64");
  EXPECT_EQ(message(null_record), "ToEnvSlice expects a struct, got *Storage");
  EXPECT_EQ(message(nullptr), "ToEnvSlice expects a struct, got <nil>");
}

}  // namespace
}  // namespace kestovan::envtag
