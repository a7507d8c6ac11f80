/*
 * Pins the text form of the JSON kinds by looking up a table of keys in one shared object, then
 * passes a null, an array, a string and an empty object to cover the lookup that finds nothing.
 */
#include "internal/utils/structmap/map_interface.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::structmap {
namespace {

TEST(MapInterfaceToStringTest, Values) {
  const auto object = nlohmann::json::parse(R"({
    "username": "git-user", "empty": "", "port": 5, "big": 1234567, "negative": -3,
    "ratio": 0.5, "float_whole": 5.0, "exp": 1e6, "huge": 18446744073709551615,
    "insecure": true, "off": false, "none": null, "list": ["a", "b"],
    "nested": {"b": 2, "a": "x", "c": [1, null]}
  })");
  struct Case {
    std::string key;
    std::string want;
  };
  // In the nested row the keys come out sorted although the source lists b first, and the inner
  // null prints as <nil>, while a null directly under the key gives the empty text.
  const Case cases[] = {
      {"username", "git-user"},
      {"empty", ""},
      {"port", "5"},
      {"big", "1234567"},
      {"negative", "-3"},
      {"ratio", "0.5"},
      {"float_whole", "5"},
      {"exp", "1e+06"},
      {"huge", "18446744073709551615"},
      {"insecure", "true"},
      {"off", "false"},
      {"none", ""},
      {"list", ""},
      {"missing", ""},
      {"Username", ""},  // keys match exactly
      {"nested", "map[a:x b:2 c:[1 <nil>]]"},
  };
  // Streaming the key names the failing row, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(MapInterfaceToString(object, c.key), c.want) << c.key;
}

TEST(MapInterfaceToStringTest, AnAbsentOrNonObjectMapGivesTheEmptyText) {
  EXPECT_EQ(MapInterfaceToString(nlohmann::json(), "k"), "");
  EXPECT_EQ(MapInterfaceToString(nlohmann::json::array({"k"}), "k"), "");
  EXPECT_EQ(MapInterfaceToString(nlohmann::json("k"), "k"), "");
  EXPECT_EQ(MapInterfaceToString(nlohmann::json::object(), "k"), "");
}

}  // namespace
}  // namespace kestovan::structmap
