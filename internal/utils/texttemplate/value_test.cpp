/*
 * Checks how C++ data becomes a template value, partly by querying the value directly and partly
 * by rendering small templates over it. The direct checks cover ownership, type names and printed
 * forms. The rendered ones cover field lookup, the text hook and absent keys, where the template
 * engine and the value have to agree.
 */
#include "internal/utils/texttemplate/value.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/reflect/record.hpp"
#include "internal/utils/texttemplate/template.hpp"

namespace stamp {

// A point-in-time type that is not a record: it joins templates through the hook.
struct Stamp {
  int64_t seconds = 0;
};
// Found by argument-dependent lookup, so it has to stay in the namespace of its argument. The text
// is made when the value is built, so the value owns it.
std::string TemplateString(const Stamp& s) { return "T+" + std::to_string(s.seconds); }

}  // namespace stamp

namespace kestovan::texttemplate {
namespace {

using reflect::kEmbedded;
using reflect::kRequired;

#define KESTOVAN_FIELDS_Base(X) X(std::string, Uuid, "uuid", kRequired)
KESTOVAN_RECORD(Base);

// A record embedding another one, declared by hand as such records are.
struct Derived {
  static constexpr std::string_view kTypeName = "Derived";
  Base base;
  std::optional<int32_t> Weight;
  stamp::Stamp At;
  static constexpr auto Fields() {
    return std::tuple{
        reflect::Field<Derived, Base>{"Base", "", &Derived::base, kEmbedded},
        reflect::Field<Derived, std::optional<int32_t>>{"Weight", "weight", &Derived::Weight},
        reflect::Field<Derived, stamp::Stamp>{"At", "at", &Derived::At}};
  }
};

enum class Level { kLow = 1, kHigh = 2 };

std::string Render(std::string_view text, const Value& data) {
  auto parsed = Template::Parse("v", text);
  if (!parsed) return "parse: " + parsed.error().message();
  auto out = parsed->Execute(data);
  return out ? *out : "exec: " + out.error().message();
}

TEST(ValueTest, OwnedDataOutlivesTheExpressionThatMadeIt) {
  Value list;
  {
    std::vector<std::string> pieces = {"alpha", "beta"};
    list = Value::From(std::move(pieces));  // moved into the value's own storage
  }
  Value second = list.At(1);
  list = Value();  // the element keeps the storage alive on its own
  EXPECT_EQ(second.AsText(), "beta");

  Value text = Value::From(std::string("owned"));
  EXPECT_EQ(text.Print(), "owned");
  Value map = Value::From(std::map<std::string, std::vector<int>>{{"k", {1, 2}}});
  // The inner list views the map's storage, so it has to share ownership of that storage to
  // survive the reset below.
  Value inner = *map.Find("k");
  map = Value();
  EXPECT_EQ(inner.Print(), "[1 2]");
}

TEST(ValueTest, RecordsExposeDeclaredAndPromotedFields) {
  Derived d{.base = {.Uuid = "u-1"}, .Weight = 7, .At = {.seconds = 42}};
  Value v = Value::From(d);
  EXPECT_EQ(v.kind(), Value::Kind::kRecord);
  // Derived declares no Uuid, so the lookup falls through to the embedded Base; .Base.Uuid reaches
  // the same string by name.
  EXPECT_EQ(Render("{{ .Uuid }} {{ .Base.Uuid }} {{ .Weight }} {{ .At }}", v), "u-1 u-1 7 T+42");
  // The hook makes the type a text for comparisons too.
  EXPECT_EQ(Render("{{ eq .At \"T+42\" }}", v), "true");
  d.Weight.reset();
  EXPECT_EQ(Render("{{ .Weight }} {{ if .Weight }}set{{ else }}unset{{ end }}", Value::From(d)),
            "<nil> unset");
  EXPECT_EQ(v.TypeName(), "Derived");
}

TEST(ValueTest, ScalarsCarryTheirWidthAndTypeName) {
  EXPECT_EQ(Value::From(int32_t{5}).TypeName(), "int32");
  EXPECT_EQ(Value::From(uint16_t{5}).TypeName(), "uint16");
  EXPECT_EQ(Value::From(0.1f).Print(), "0.1");  // 32-bit shortest digits, not 0.10000000149
  EXPECT_EQ(Value::From(0.1f).TypeName(), "float32");
  EXPECT_EQ(Value::From(Level::kHigh).Print(), "2");
  EXPECT_EQ(Value::From("literal").Print(), "literal");
  // The name comes from the static type, so an empty list still has one: [] for the vector, * for
  // the optional, then string.
  EXPECT_EQ(Value::From(std::vector<std::optional<std::string>>{}).TypeName(), "[]*string");
  EXPECT_EQ(Value::From(std::map<std::string, Value>{}).TypeName(), "map[string]interface {}");
  EXPECT_EQ(Value().Print(), "<no value>");
}

TEST(ValueTest, MissingKeysOfHeterogeneousTablesIndexAsNil) {
  Map vars = {{"A", Value::From(1)}};
  Value v = Value::From(vars);
  // A field access on an absent key gives no value, while index returns the element type's zero
  // value, which is nil for a map of Value.
  EXPECT_EQ(Render("{{ .B }} {{ index . \"B\" }} {{ .A }}", v), "<no value> <nil> 1");
}

}  // namespace
}  // namespace kestovan::texttemplate
