/*
 * Renders small templates against one shared table of variables and compares the exact output, or
 * the exact error text, with what each case expects. Most tests are lists of cases that pass
 * through one helper, which parses the text with `split` and `quote` registered and executes it at
 * once, so parse and execution failures arrive in the same Result. Parse errors are checked
 * through Template::Parse directly, since they need no data. The records declared first give the
 * templates nested lists, optional fields and type names to work on.
 */
#include "internal/utils/texttemplate/template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/reflect/record.hpp"

namespace kestovan::texttemplate {
namespace {

using reflect::kRequired;

// Templates use the second column as the field name (.ServicePort, not .servicePort), and the
// declared order is the order of printing: {5432, 7003, "tcp"} prints as {5432 7003 tcp}.
#define KESTOVAN_FIELDS_Port(X)                      \
  X(int32_t, ServicePort, "servicePort", kRequired)  \
  X(int32_t, ServiceMeshPort, "meshPort", kRequired) \
  X(std::string, Protocol, "protocol", kRequired)
KESTOVAN_RECORD(Port);

#define KESTOVAN_FIELDS_Replica(X)                      \
  X(std::string, ContainerId, "containerId", kRequired) \
  X(std::string, PrivateIp, "privateIp", kRequired)     \
  X(std::vector<Port>, Ports, "ports", kRequired)
KESTOVAN_RECORD(Replica);

// The two optional fields are left unset in the fixture and behave differently: the absent record
// prints <nil>, while the absent list prints [] and sends `range` to its else branch.
#define KESTOVAN_FIELDS_Link(X)                            \
  X(std::string, ToServiceId, "toServiceId", kRequired)    \
  X(int32_t, ToServicePort, "toServicePort", kRequired)    \
  X(std::vector<Replica>, Replicas, "replicas", kRequired) \
  X(std::optional<Port>, Extra, "extra", kRequired)        \
  X(std::optional<std::vector<std::string>>, Tags, "tags", kRequired)
KESTOVAN_RECORD(Link);

// The data every case renders against: a table of variables as the callers build them.
class TemplateTest : public ::testing::Test {
 protected:
  // links_ and json_ are filled before vars_ because the values in vars_ are made from them. They
  // are members so that whatever a value merely views outlives every Render call.
  TemplateTest() {
    links_ = {
        Link{.ToServiceId = "db",
             .ToServicePort = 5432,
             .Replicas = {Replica{.ContainerId = "db-1",
                                  .PrivateIp = "10.0.0.1",
                                  .Ports = {{5432, 7001, "tcp"}, {9000, 7002, "tcp"}}},
                          Replica{.ContainerId = "db-2",
                                  .PrivateIp = "10.0.0.2",
                                  .Ports = {{5432, 7003, "tcp"}}}}},
        Link{.ToServiceId = "cache", .ToServicePort = 6379, .Replicas = {}},
    };
    // The numbers are JSON integers on purpose: a JSON number becomes a 64-bit float, so n prints
    // as 1.234567e+06 and not as 1234567.
    json_ = nlohmann::json::parse(
        R"({"n": 1234567, "s": "x", "a": [1, "b", null], "o": {"k": null, "t": true}})");
    // "Nothing" and "Nada" must stay out of this table, since several cases rely on them being
    // missing keys. Big is 2^53 + 1, which a double cannot hold, so printing it exactly shows that
    // integers do not pass through floating point. Port32 is a 32-bit float, to be compared with
    // 64-bit literals.
    vars_ = {
        {"Name", Value::From(std::string("web"))},
        {"Empty", Value::From(std::string())},
        {"Count", Value::From(int32_t{3})},
        {"Port32", Value::From(51820.0f)},
        {"Million", Value::From(1e6)},
        {"Half", Value::From(0.5)},
        {"Big", Value::From(int64_t{9007199254740993})},
        {"Yes", Value::From(true)},
        {"Ranges", Value::From(std::string("10.0.0.0/8,192.168.0.0/16"))},
        {"Role", Value::From(std::string("server"))},
        {"Prefix", Value::From(std::string("spiffe://td"))},
        {"Links", Value::From(links_)},
        {"Link0", Value::From(links_[0])},
        {"List", Value::From(std::vector<std::string>{"a", "b"})},
        {"EmptyList", Value::From(std::vector<std::string>{})},
        {"Hosts", Value::From(std::map<std::string, std::string>{
                      {"10.0.0.2", "two"}, {"10.0.0.10", "ten"}, {"192.168.1.1", "gw"}})},
        {"Flags", Value::From(std::map<std::string, bool>{{"on", true}})},
        {"Json", Value::From(json_)},
    };
  }

  struct Case {
    const char* text;
    const char* want;
  };

  // ASSERT_TRUE returns from this helper, so a case that fails to render hides the cases after it
  // in the same table. A wrong output is only recorded, and the loop goes on.
  void ExpectRenders(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto got = Render(c.text);
      ASSERT_TRUE(got.has_value()) << c.text << "\n  error: " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }

  // A parse error is handed on unchanged, so a caller sees only the message and not the stage that
  // failed. Each call parses again; nothing is kept between cases.
  Result<std::string> Render(std::string_view text) {
    auto parsed = Template::Parse("t", text, {{"split", Split}, {"quote", Quote}});
    if (!parsed) return Fail(parsed.error());
    return parsed->Execute(Value::From(vars_));
  }

  std::vector<Link> links_;
  nlohmann::json json_;
  Map vars_;
};

// Trimming takes newlines and tabs as well as blanks, but only on the side that has the dash. In
// the last case the newline before `end` is trimmed while the one after `range` stays, so each
// pass adds "\n  " and the item, giving "line\n  a\n  b\n".
TEST_F(TemplateTest, TrimMarkersAndComments) {
  ExpectRenders({
      {"a  \n {{- .Name -}} \n\t b", "awebb"},
      {"a {{- .Name }} b", "aweb b"},
      {"a {{ .Name -}}\n\n b", "a webb"},
      {"{{-3}}", "-3"},  // no blank after the dash: a number
      {"x {{- 3 }}", "x3"},
      {"{{ 3 -}} \n y", "3y"},
      {"a{{/* note */}}b", "ab"},
      {"a \n{{- /* note */ -}}\n b", "ab"},
      {"line\n{{- range .List }}\n  {{ . }}\n{{- end }}\n", "line\n  a\n  b\n"},
  });
}

// A single range variable receives the element; with two, the first receives the index or key. An
// empty list, a missing key and an unset optional list all take the else branch. A JSON null
// inside a map is a present value, so it is visited and prints <nil>.
TEST_F(TemplateTest, RangeOverListsAndSortedMaps) {
  ExpectRenders({
      {"{{ range .List }}[{{ . }}]{{ end }}", "[a][b]"},
      {"{{ range $i, $v := .List }}{{ $i }}={{ $v }} {{ end }}", "0=a 1=b "},
      {"{{ range $v := .List }}{{ $v }}{{ end }}", "ab"},
      // Keys in byte order: "10.0.0.10" before "10.0.0.2".
      {"{{ range $k, $v := .Hosts }}{{ $k }} {{ $v }};{{ end }}",
       "10.0.0.10 ten;10.0.0.2 two;192.168.1.1 gw;"},
      {"{{ range .EmptyList }}x{{ else }}none{{ end }}", "none"},
      {"{{ range .Nothing }}x{{ else }}none{{ end }}", "none"},
      {"{{ range .Link0.Tags }}x{{ else }}no tags{{ end }}", "no tags"},
      {"{{ range $k, $v := .Json.o }}{{ $k }}:{{ $v }} {{ end }}", "k:<nil> t:true "},
  });
}

// Each range rebinds the dot, so the innermost body reaches the link through $link and the root
// through `$`. For "db" with port 5432, the first replica matches 7001 but not 7002, the second
// matches 7003, and "cache" has no replicas, so two lines come out. The second case shows that `=`
// inside nested ranges changes the outer variable, here even from a number to a text, and the last
// replica wins.
TEST_F(TemplateTest, NestedRangesThreeDeepWithRootAndVariables) {
  ExpectRenders({
      {"{{- range $link := .Links }}{{ range .Replicas }}{{ range .Ports }}"
       "{{- if eq .ServicePort $link.ToServicePort }}"
       "{{ $.Prefix }}/{{ $link.ToServiceId }} {{ .ServiceMeshPort }}\n"
       "{{ end }}{{ end }}{{ end }}{{ end }}",
       "spiffe://td/db 7001\nspiffe://td/db 7003\n"},
      {"{{ $n := 0 }}{{ range .Links }}{{ range .Replicas }}{{ $n = .ContainerId }}"
       "{{ end }}{{ end }}{{ $n }}",
       "db-2"},
  });
}

// With several operands, `eq` is true if one of them equals the first. A missing value equals
// another missing value but not a text. Floats of different width compare by value, so the 32-bit
// 51820 equals the literal 51820.0. Empty lists and 0.0 count as false, a record as true.
TEST_F(TemplateTest, ConditionsAndComparisons) {
  ExpectRenders({
      {"{{ if eq .Role \"lb\" }}lb{{ else if eq .Role \"server\" }}srv{{ else }}other{{ end }}",
       "srv"},
      {"{{ if eq .Role \"x\" }}1{{ else if eq .Role \"y\" }}2{{ else }}3{{ end }}", "3"},
      {"{{ if eq .Role \"instance\" \"lb\" \"server\" }}yes{{ end }}", "yes"},
      {"{{ eq .Count 3 }} {{ eq .Count 4 5 }}", "true false"},
      {"{{ eq .Link0.ToServicePort 5432 }}", "true"},
      {"{{ eq .Port32 51820.0 }} {{ ne .Name \"web\" }} {{ not .Empty }}", "true false true"},
      {"{{ eq .Nothing \"x\" }} {{ eq .Nothing .Nada }}", "false true"},
      {"{{ if .EmptyList }}a{{ else }}b{{ end }}{{ if .Link0 }}c{{ end }}{{ if 0.0 }}d{{ end }}",
       "bc"},
      {"{{ with .Name }}[{{ . }}]{{ else }}none{{ end }}", "[web]"},
      {"{{ with .Nothing }}[{{ . }}]{{ else }}none{{ end }}", "none"},
      {"{{ if $x := .Name }}{{ $x }}{{ end }}", "web"},
  });
}

// The result is an operand, not a boolean. `or 0 ""` finds nothing true and yields its last
// operand, the empty text, so only "|" is printed. `and .Empty .Nothing` stops at the first, which
// is why the brackets are empty and do not hold "<no value>". In `.Count | or 0` the piped 3
// becomes the last argument.
TEST_F(TemplateTest, AndOrReturnTheDecidingOperand) {
  ExpectRenders({
      {"{{ or .Empty \"fallback\" }}", "fallback"},
      {"{{ or .Name \"fallback\" }}", "web"},
      {"{{ and .Name .Count }}", "3"},
      {"[{{ and .Empty .Nothing }}]", "[]"},
      {"{{ or 0 \"\" }}|", "|"},
      // Short-circuit: the failing index is never evaluated.
      {"{{ or .Name (index .List 99) }}", "web"},
      {"{{ .Count | or 0 }}", "3"},
  });
}

// Indexing a text gives the byte as a number: the "w" of "web" is 119. Splitting an empty text
// still gives one piece, so its `len` is 1. An empty separator keeps the two bytes of "é"
// together.
TEST_F(TemplateTest, IndexLenAndSplit) {
  ExpectRenders({
      {"{{ index .Hosts \"10.0.0.2\" }} {{ index .List 1 }} {{ index .Name 0 }}", "two b 119"},
      // A missing key through index is the zero value of the element type.
      {"[{{ index .Hosts \"nope\" }}] {{ index .Flags \"nope\" }} {{ index .Json.o \"no\" }}",
       "[] false <nil>"},
      {"{{ (index .Links 0).ToServiceId }} {{ (index .Link0.Replicas 1).Ports }}",
       "db [{5432 7003 tcp}]"},
      {"{{ len .List }} {{ len .Hosts }} {{ len .Name }} {{ len .EmptyList }}", "2 3 3 0"},
      {"{{ range split .Ranges \",\" }}allow {{ . }};{{ end }}",
       "allow 10.0.0.0/8;allow 192.168.0.0/16;"},
      {"{{ split \"a,b\" \",\" }} {{ len (split .Empty \",\") }}", "[a b] 1"},
      {"{{ split .Ranges \",\" | len }}", "2"},
      // The result of split lives as long as the variable that holds it.
      {"{{ $p := split \"x:y\" \":\" }}{{ index $p 1 }}{{ index $p 0 }}", "yx"},
      {"{{ split \"héé\" \"\" }}", "[h é é]"},
  });
}

// Reading on from a missing value stays missing instead of failing, so .Nothing.Deeper is as
// harmless as .Nothing. Only a record has a fixed set of names to check against.
TEST_F(TemplateTest, MissingMapKeyPrintsNoValueButMissingFieldFails) {
  ExpectRenders({
      {"{{ .Nothing }}|{{ .Nothing.Deeper }}|{{ .Json.o.nope }}",
       "<no value>|<no value>|<no value>"},
  });
  // In "t:1:3" the line counts from 1 but the column is a byte offset from 0: the three bytes "{{
  // " come before the field.
  auto got = Render("{{ .Link0.Nope }}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "template: t:1:3: executing \"t\" at <.Link0.Nope>: "
            "can't evaluate field Nope in type Link");
}

// Lists and records separate their elements with one blank, maps print key:value pairs, and
// records print values without names. Character and hex literals are plain integers, so 'a' prints
// 97 and 0x1F prints 31.
TEST_F(TemplateTest, PrintsValuesInTheirDefaultTextForms) {
  ExpectRenders({
      {"{{ .Port32 }} {{ .Million }} {{ .Half }} {{ .Big }} {{ .Yes }}",
       "51820 1e+06 0.5 9007199254740993 true"},
      {"{{ .List }} {{ .EmptyList }} {{ .Flags }}", "[a b] [] map[on:true]"},
      {"{{ .Hosts }}", "map[10.0.0.10:ten 10.0.0.2:two 192.168.1.1:gw]"},
      {"{{ .Link0.Extra }} {{ .Link0.Tags }} {{ (index .Link0.Replicas 1) }}",
       "<nil> [] {db-2 10.0.0.2 [{5432 7003 tcp}]}"},
      {"{{ .Json.n }} {{ .Json.a }} {{ .Json.s }} {{ .Json.o }}",
       "1.234567e+06 [1 b <nil>] x map[k:<nil> t:true]"},
      {"{{ 1.50 }} {{ -3 }} {{ 0x1F }} {{ 'a' }} {{ 1e3 }}", "1.5 -3 31 97 1000"},
      {"{{ \"<a href='x'>&</a>\" }}", "<a href='x'>&</a>"},  // no HTML escaping
  });
}

// Braces inside a string literal do not close the action, so a template can write out text meant
// for another template engine. Escapes work only between double quotes: \x41 and \101 both give
// "A", while the backquoted form keeps the backslash and the n.
TEST_F(TemplateTest, StringLiteralsCanEmitTemplateBraces) {
  ExpectRenders({
      {"count: '{{ \"{{ $value }}\" }}'", "count: '{{ $value }}'"},
      {"{{ `{{ $value }}` }}", "{{ $value }}"},
      {"{{ \"tab\\there \\\"q\\\" \\x41\\u00e9\\101\" }}", "tab\there \"q\" Aé\101"},
      {"{{ `raw \\n` }}", "raw \\n"},
  });
}

// Whatever the text, the quoted form stays one YAML scalar that reads back as the text.
TEST(QuoteTest, KeepsHostileTextsInsideOneYamlScalar) {
  // Each text holds something that could end or change a scalar: quotes, a newline followed by a
  // list item, backslashes, carriage returns, comment signs and control bytes. The UTF-8 sequences
  // are U+0085, U+2028, U+2029, which some YAML versions treat as line breaks, and a byte order
  // mark.
  const std::vector<std::string> texts = {
      "plain",
      "",
      "say \"hi\"\n- extra: item",
      "back\\slash }} {{ $value }}",
      "line\r\nbreak\ttab",
      "'single' # not a comment",
      "\x01\x7f control",
      "next\xc2\x85line sep\xe2\x80\xa8para\xe2\x80\xa9",
      "\xef\xbb\xbf(bom)",
      "\xc3\xa9t\xc3\xa9",
  };
  // The second key is a sentinel. If a text escaped its scalar, the document would fail to load,
  // gain a key or lose "other: kept".
  auto parsed = Template::Parse("t", "key: {{ quote . }}\nother: kept\n", {{"quote", Quote}});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  for (const std::string& text : texts) {
    auto rendered = parsed->Execute(Value::From(text));
    ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
    YAML::Node doc = YAML::Load(*rendered);
    ASSERT_TRUE(doc.IsMap()) << *rendered;
    EXPECT_EQ(doc.size(), 2u) << *rendered;
    EXPECT_EQ(doc["key"].as<std::string>(), text) << *rendered;
    EXPECT_EQ(doc["other"].as<std::string>(), "kept") << *rendered;
  }
  // A number is not converted to text for `quote`; the failure comes back wrapped with the
  // function's name.
  auto not_text = parsed->Execute(Value::From(3));
  ASSERT_FALSE(not_text.has_value());
  EXPECT_THAT(not_text.error().message(), ::testing::HasSubstr("error calling quote"));
}

// `=` writes to the nearest existing variable, while `:=` in a block makes a new one that ends
// with the block. Hence "21": the inner variable prints 2, then the untouched outer one prints 1.
// Even `$` can be declared anew.
TEST_F(TemplateTest, VariablesAreScopedAndAssignable) {
  ExpectRenders({
      {"{{ $x := 1 }}{{ if true }}{{ $x = 2 }}{{ end }}{{ $x }}", "2"},
      {"{{ $x := 1 }}{{ if true }}{{ $x := 2 }}{{ $x }}{{ end }}{{ $x }}", "21"},
      {"{{ range .List }}{{ $.Name }}{{ end }}", "webweb"},
      {"{{ $ := 5 }}{{ $ }}", "5"},
  });
}

TEST_F(TemplateTest, ParseErrorsNameTheTemplateAndLine) {
  struct ErrorCase {
    const char* text;
    const char* want;
  };
  const std::vector<ErrorCase> cases = {
      {"a\nb {{ .Name ", "template: t:2: unclosed action"},
      {"{{ end }}", "template: t:1: unexpected {{end}}"},
      {"{{ else }}", "template: t:1: unexpected {{else}}"},
      {"{{ if .Name }}\nx", "template: t:2: unexpected EOF"},
      {"{{ printf \"%s\" 1 }}", "template: t:1: function \"printf\" not defined"},
      {"{{ if true }}{{ $y := 1 }}{{ end }}{{ $y }}", "template: t:1: undefined variable \"$y\""},
      {"{{ $z = 1 }}", "template: t:1: undefined variable \"$z\""},
      {"{{ /* spaced */ }}", "template: t:1: unrecognized character in action: \"/\""},
      {"{{/* c */ x }}", "template: t:1: comment ends before closing delimiter"},
      {"{{ \"open }}", "template: t:1: unterminated quoted string"},
      {"{{ }}", "template: t:1: missing value for command"},
      {"{{ .A | 3 }}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{ 3x }}", "template: t:1: bad number syntax: \"3x\""},
      {"{{ define \"x\" }}{{ end }}", "template: t:1: {{define}} is not supported"},
      {"{{ $a, $b := .List }}", "template: t:1: too many declarations in command"},
  };
  for (const ErrorCase& c : cases) {
    auto got = Template::Parse("t", c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// These errors add the column and the source of the failing part. In the first case two blanks and
// "{{ " give column 5, and the 24-byte source is cut to 20 bytes and "...". Function failures
// point at the function name, a bad `range` at its operand, so "{{ range " gives column 9. An
// integer literal is not converted to match a float, unlike 51820.0.
TEST_F(TemplateTest, ExecutionErrorsNameTheTemplateLineAndAction) {
  struct ErrorCase {
    const char* text;
    const char* want;
  };
  const std::vector<ErrorCase> cases = {
      {"line\n  {{ .Link0.Extra.ServicePort }}",
       "template: t:2:5: executing \"t\" at <.Link0.Extra.Service...>: "
       "nil pointer evaluating *Port.ServicePort"},
      {"{{ eq .Port32 51820 }}",
       "template: t:1:3: executing \"t\" at <eq>: error calling eq: "
       "incompatible types for comparison"},
      {"{{ index .List 5 }}",
       "template: t:1:3: executing \"t\" at <index>: error calling index: index out of range: 5"},
      {"{{ index .Hosts 1 }}",
       "template: t:1:3: executing \"t\" at <index>: error calling index: "
       "value has type int; should be string"},
      {"{{ split .Count \",\" }}",
       "template: t:1:3: executing \"t\" at <split>: error calling split: "
       "wrong type for value; expected string; got int32"},
      {"{{ split .Nothing \",\" }}",
       "template: t:1:3: executing \"t\" at <split>: error calling split: "
       "invalid value; expected string"},
      {"{{ nil }}", "template: t:1:3: executing \"t\" at <nil>: nil is not a command"},
      {"{{ .Name 1 }}",
       "template: t:1:3: executing \"t\" at <.Name>: can't give argument to non-function .Name"},
      {"{{ ne 1 2 3 }}",
       "template: t:1:3: executing \"t\" at <ne>: wrong number of args for ne: want 2 got 3"},
      {"{{ range .Count }}{{ end }}",
       "template: t:1:9: executing \"t\" at <.Count>: range can't iterate over 3"},
      {"{{ .Name.Length }}",
       "template: t:1:3: executing \"t\" at <.Name.Length>: "
       "can't evaluate field Length in type string"},
  };
  for (const ErrorCase& c : cases) {
    auto got = Render(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// A parsed template is a value: copies share the tree and render independently.
TEST_F(TemplateTest, ParsedTemplateRendersDifferentDataRepeatedly) {
  auto parsed = Template::Parse("hosts.conf",
                                "{{ range $ip, $name := .HostEntries }}\n{{ $ip }} {{ $name }}"
                                "{{ end }}\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  Template copy = *parsed;
  std::map<std::string, std::string> one = {{"10.1.0.5", "10.1.0.5.u1"}};
  EXPECT_EQ(parsed->Execute(Value::From(Map{{"HostEntries", Value::From(one)}})).value(),
            "\n10.1.0.5 10.1.0.5.u1\n");
  // Without the key the range runs zero times, leaving only the final newline. It also shows that
  // the earlier run left nothing behind in the shared tree.
  EXPECT_EQ(copy.Execute(Value::From(Map{})).value(), "\n");
  EXPECT_EQ(copy.name(), "hosts.conf");
}

}  // namespace
}  // namespace kestovan::texttemplate
