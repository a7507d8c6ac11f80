// internal/utils/texttemplate/template.hpp
//
// A text-template engine for the built-in configuration files, with the syntax and meaning of
// the reference text-template language (no HTML escaping):
//
//   text {{ pipeline }} text       actions print their value in its default text form
//   {{- x }} / {{ x -}}            trim the white space before / after (the blank is required:
//                                  "{{-3}}" prints -3)
//   {{/* comment */}}              also {{- /* comment */ -}}
//   {{ $x := p }} {{ $x = p }}     declare / assign; `$` is the data given to Execute
//   .A.B  $x.A  (p).A              record fields by declared name, map values by key
//   {{ a | f b }}                  pipelines: the value is passed as the last argument
//   "text" `raw` 'c' 3 -1.5 true nil
//   {{if p}} {{else if p}} {{else}} {{end}}
//   {{range p}} {{range $v := p}} {{range $i, $v := p}} ... {{else}} ... {{end}}
//                                  lists in order, maps in sorted key order
//   {{with p}} ... {{else}} ... {{end}}
//   functions: and, or (returning the deciding operand, short-circuit), not, eq (one or more
//   operands to compare with the first), ne, index, len, and the caller's own functions.
//
// A missing map key gives "no value" (printed "<no value>"; `index` gives the element type's
// zero value instead); a field that the record does not declare is an execution error.
// Errors name the template, the line and the column. A parsed Template is immutable and may
// be executed by several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::texttemplate {

// A template function: receives its evaluated arguments, returns a value or an error (which
// the execution error reports as "error calling NAME: ...").
using Function = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

struct Tree;

class Template {
 public:
  // Parses `text` into a tree once. `functions` are callable besides the built-in ones.
  static Result<Template> Parse(std::string_view name, std::string_view text,
                                FuncMap functions = {});

  // Renders the template with `data` as `.` and `$`. The data viewed by `data` must stay
  // alive during the call.
  Result<std::string> Execute(const Value& data) const;

  const std::string& name() const;

 private:
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;
};

// "split" (text, separator): the pieces of the text cut at every occurrence of the separator;
// an empty text gives one empty piece; an empty separator cuts after each UTF-8 sequence.
Result<Value> Split(std::span<const Value> args);

// "quote" (text): the text between double quotes, with the escapes of text::Quote ("%q"). A
// YAML double-quoted scalar and a PromQL string literal read it back as the same text (valid
// UTF-8), so a value from outside printed through it cannot end its scalar or add a line.
Result<Value> Quote(std::span<const Value> args);

}  // namespace kestovan::texttemplate
