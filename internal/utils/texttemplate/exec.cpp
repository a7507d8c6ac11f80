// Execution of a parsed template (tree.hpp) against a Value, and the built-in functions.
// A failure deep in the walk throws ExecFailure, which Template::Execute turns into an Error.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/utils/texttemplate/template.hpp"
#include "internal/utils/texttemplate/tree.hpp"

namespace kestovan::texttemplate {
namespace {

// Carries the finished message, with position and context already in it. It does not derive from
// std::exception, so Execute needs a separate handler for it.
struct ExecFailure {
  std::string message;
};

using Kind = Value::Kind;

// The kinds that Equal compares by value. Lists, maps and records fall outside, so comparing two
// of them is an error.
bool IsBasic(const Value& v) {
  return v.kind() == Kind::kBool || v.kind() == Kind::kInt || v.kind() == Kind::kFloat ||
         v.kind() == Kind::kText;
}

bool IsNilish(const Value& v) { return v.kind() == Kind::kMissing || v.kind() == Kind::kNil; }

// One comparison of `eq`: basic values of the same kind compare by value; a missing value
// equals only another missing or nil value; other mixes are errors.
Result<bool> Equal(const Value& a, const Value& b) {
  if (IsBasic(a) && IsBasic(b)) {
    // An integer and a float do not mix: eq 1 1.0 fails here instead of giving true or false.
    if (a.kind() != b.kind()) return Failf("incompatible types for comparison");
    switch (a.kind()) {
      case Kind::kBool:
        return a.AsBool() == b.AsBool();
      case Kind::kInt:
        return a.AsInt() == b.AsInt();
      case Kind::kFloat:
        return a.AsFloat() == b.AsFloat();
      default:
        return a.AsText() == b.AsText();
    }
  }
  if (IsNilish(a) && IsNilish(b)) return true;
  // By here at most one side is nilish. A missing value against "x" is simply unequal, and this
  // test has to precede the next one, which would turn the same pair into an error.
  if (a.IsMissing() || b.IsMissing()) return false;
  // What remains is nil on one side: against a basic value it is an error, against a list, map or
  // record it is unequal.
  if (IsNilish(a) || IsNilish(b)) {
    if (IsBasic(a) || IsBasic(b)) return Failf("incompatible types for comparison");
    return false;
  }
  return Failf("non-comparable types {}, {}", a.TypeName(), b.TypeName());
}

// Compares the first argument with each later one and stops at the first match. So eq 1 1 "a" is
// true without looking at "a", while eq 1 "a" 1 fails on the mixed kinds before it reaches the
// match.
Result<Value> Eq(std::span<const Value> args) {
  // EvalFunction lets eq through with a single argument, so the missing second one is caught here.
  if (args.size() < 2) return Failf("missing argument for comparison");
  for (size_t i = 1; i < args.size(); ++i) {
    auto equal = Equal(args[0], args[i]);
    if (!equal) return Fail(equal.error());
    if (*equal) return Value::Bool(true);
  }
  return Value::Bool(false);
}

// Applies the indexes from left to right, each result being the item for the next: index .m "a" 0
// takes key a, then element 0. With no index the item itself comes back. EvalFunction guarantees
// args[0].
Result<Value> Index(std::span<const Value> args) {
  Value item = args[0];
  // Covers only the first item. A missing value reached by a later step ends in the default case
  // below.
  if (item.IsMissing()) return Failf("index of untyped nil");
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& index = args[i];
    switch (item.kind()) {
      case Kind::kNil:
        return Failf("index of nil pointer");
      case Kind::kList:
      case Kind::kText: {
        if (IsNilish(index)) return Failf("cannot index slice/array with nil");
        if (index.kind() != Kind::kInt) {
          return Failf("cannot index slice/array with type {}", index.TypeName());
        }
        int64_t x = index.AsInt();
        // The largest index allowed is Size() - 1: with three elements 0 to 2 pass, 3 and -1 fail.
        if (x < 0 || static_cast<uint64_t>(x) >= item.Size()) {
          return Failf("index out of range: {}", x);
        }
        if (item.kind() == Kind::kList) {
          item = item.At(static_cast<size_t>(x));
        } else {
          // A text is indexed by byte, not by character: index "é" 0 gives 195, the first of its
          // two UTF-8 bytes. The cast to unsigned char keeps bytes above 127 from turning
          // negative.
          item = Value::Int(static_cast<unsigned char>(item.AsText()[static_cast<size_t>(x)]),
                            [] { return std::string("uint8"); });
        }
        break;
      }
      case Kind::kMap: {
        if (IsNilish(index)) return Failf("value is nil; should be of type string");
        if (index.kind() != Kind::kText) {
          return Failf("value has type {}; should be string", index.TypeName());
        }
        auto found = item.Find(index.AsText());
        // An absent key is no error here: indexing goes on with the map's ZeroElement, whereas
        // EvalField gives a missing value for the same key.
        item = found ? *found : item.ZeroElement();
        break;
      }
      default:
        return Failf("can't index item of type {}", item.TypeName());
    }
  }
  return item;
}

// Missing and nil values fail, each with its own message, instead of counting as length 0.
Result<Value> Len(const Value& item) {
  switch (item.kind()) {
    case Kind::kMissing:
      return Failf("len of nil");
    case Kind::kNil:
      return Failf("len of nil pointer");
    case Kind::kList:
    case Kind::kMap:
    case Kind::kText:
      return Value::Int(static_cast<int64_t>(item.Size()));
    default:
      return Failf("len of type {}", item.TypeName());
  }
}

// The state of one execution: the output so far, the variable stack and the position that errors
// refer to. Dot is not kept here but passed down as a parameter, so returning from a nested list
// restores the outer one by itself.
class State {
 public:
  // "$" is the bottom entry and holds the root data. The marks the walkers cut back to are taken
  // after it is pushed, so it stays for the whole run.
  State(const Tree& tree, const Value& data) : tree_(tree) { vars_.emplace_back("$", data); }

  void Walk(const Value& dot, const List& list) {
    for (const Node& node : list) {
      switch (node.type) {
        case Node::Type::kText:
          out_ += node.text;
          break;
        case Node::Type::kAction: {
          Value value = EvalPipeline(dot, node.pipe);
          // A pipeline that declares or assigns prints nothing: {{$x := 1}} only sets $x.
          if (node.pipe.decl.empty()) out_ += value.Print();
          break;
        }
        case Node::Type::kIf:
        case Node::Type::kWith:
          WalkIfOrWith(dot, node);
          break;
        case Node::Type::kRange:
          WalkRange(dot, node);
          break;
      }
    }
  }

  std::string TakeOutput() { return std::move(out_); }

 private:
  // Being noreturn lets functions that return a value end in a call to it, and lets switch cases
  // stop there without a break.
  template <class... Args>
  [[noreturn]] void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    std::string context = at_source_;
    // Cuts long source by bytes: 25 bytes show as the first 20 followed by "...".
    if (context.size() > 20) context = context.substr(0, 20) + "...";
    throw ExecFailure{fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tree_.name,
                                  at_.line, at_.col, text::Quote(tree_.name), context,
                                  fmt::format(format, std::forward<Args>(args)...))};
  }

  // Notes where a later Errorf will point. Evaluating an operand moves this position, so callers
  // set it again before reporting an error of their own.
  void At(const Pos& pos, const std::string& source) {
    at_ = pos;
    at_source_ = source;
  }

  // The mark is taken before the pipeline runs, so a variable declared in the condition is visible
  // in both branches and gone afterwards.
  void WalkIfOrWith(const Value& dot, const Node& node) {
    size_t mark = vars_.size();
    Value value = EvalPipeline(dot, node.pipe);
    if (value.Truth()) {
      // Only a taken "with" changes dot; its else branch and both branches of "if" keep the outer
      // one.
      Walk(node.type == Node::Type::kWith ? value : dot, node.list);
    } else if (!node.else_list.empty()) {
      Walk(dot, node.else_list);
    }
    vars_.resize(mark);
  }

  void WalkRange(const Value& dot, const Node& node) {
    size_t mark = vars_.size();
    // With "$i, $v :=" this pushes both names bound to the whole collection, $v on top. The lambda
    // below then overwrites those two slots on each pass.
    Value value = EvalPipeline(dot, node.pipe);
    size_t body_mark = vars_.size();
    const size_t declared = node.pipe.decl.size();
    auto one = [&](const Value& key, const Value& element) {
      // The last declared variable takes the element, the one before it the index or key.
      if (declared >= 1) vars_[body_mark - 1].second = element;
      if (declared >= 2) vars_[body_mark - 2].second = key;
      Walk(element, node.list);
      // Drops what the body declared, so that the next pass starts from the same stack and the
      // slots below body_mark keep their places.
      vars_.resize(body_mark);
    };
    bool empty = true;
    switch (value.kind()) {
      case Kind::kList:
      case Kind::kMap:
        empty = value.Size() == 0;
        value.ForEach(one);
        break;
      // A missing value counts as empty and leads to the else list, while nil falls into the error
      // below.
      case Kind::kMissing:
        break;
      default:
        // Evaluating the pipeline has moved the position, so it is set back. The parser rejects a
        // pipeline without commands, hence back() has an element.
        At(node.pipe.pos, node.pipe.cmds.back().source);
        Errorf("range can't iterate over {}", value.Print());
    }
    if (empty && !node.else_list.empty()) Walk(dot, node.else_list);
    vars_.resize(mark);
  }

  // Hands each command's result to the next one as its last argument: .Name | eq "x" calls eq with
  // "x" first and .Name second.
  Value EvalPipeline(const Value& dot, const Pipe& pipe) {
    Value value;
    bool has_final = false;
    for (const Command& cmd : pipe.cmds) {
      // The result goes into a separate variable because the command may still read the previous
      // value through the pointer.
      Value next = EvalCommand(dot, cmd, has_final ? &value : nullptr);
      value = std::move(next);
      has_final = true;
    }
    // Names are bound after all commands have run, so $x := $x reads an outer $x on the right
    // side.
    for (const std::string& name : pipe.decl) {
      if (pipe.is_assign) {
        SetVar(name, value);
      } else {
        vars_.emplace_back(name, value);
      }
    }
    return value;
  }

  // Runs one pipeline stage. `final` is the previous stage's result, or null in the first stage.
  // Only functions can take arguments, so the other operands reject both extra operands and a
  // piped value.
  Value EvalCommand(const Value& dot, const Command& cmd, const Value* final) {
    const Operand& first = cmd.args[0];
    At(cmd.pos, cmd.source);
    switch (first.type) {
      case Operand::Type::kField:
        return EvalFieldChain(dot, first, cmd.args.size() > 1 || final != nullptr);
      case Operand::Type::kVariable:
      case Operand::Type::kPipe:
        // Only a bare variable or parenthesis is checked here; with a field chain, EvalFieldChain
        // makes the same check.
        if (first.chain.empty()) NotAFunction(cmd, final);
        return EvalFieldChain(EvalTerm(dot, first), first, cmd.args.size() > 1 || final);
      case Operand::Type::kFunction:
        return EvalFunction(dot, first, cmd.args, final);
      case Operand::Type::kNil:
        Errorf("nil is not a command");
      case Operand::Type::kDot:
        NotAFunction(cmd, final);
        return dot;
      case Operand::Type::kConstant:
        NotAFunction(cmd, final);
        return first.constant;
    }
    return Value();
  }

  void NotAFunction(const Command& cmd, const Value* final) {
    if (cmd.args.size() > 1 || final != nullptr) {
      Errorf("can't give argument to non-function {}", cmd.args[0].source);
    }
  }

  // The value a variable or parenthesized pipeline stands for, before its field chain.
  Value EvalTerm(const Value& dot, const Operand& op) {
    if (op.type == Operand::Type::kVariable) return LookupVar(op.name);
    Value value = EvalPipeline(dot, *op.pipe);
    // The inner pipeline left the position on its own last part; errors in the following field
    // chain should name the whole operand.
    At(op.pos, op.source);
    return value;
  }

  // Evaluates an operand standing as a function's argument. Its neighbours belong to that
  // function, so it passes no arguments on. Here nil is a valid value, unlike in EvalCommand.
  Value EvalArg(const Value& dot, const Operand& op) {
    At(op.pos, op.source);
    switch (op.type) {
      case Operand::Type::kDot:
        return dot;
      case Operand::Type::kNil:
        return Value::Nil();
      case Operand::Type::kField:
        return EvalFieldChain(dot, op, false);
      case Operand::Type::kVariable:
      case Operand::Type::kPipe:
        return EvalFieldChain(EvalTerm(dot, op), op, false);
      case Operand::Type::kFunction:
        // The one-element span holds just the function name, so a function named as an argument is
        // called with none; to pass some, the template needs parentheses.
        return EvalFunction(dot, op, std::span<const Operand>(&op, 1), nullptr);
      case Operand::Type::kConstant:
        return op.constant;
    }
    return Value();
  }

  // Reads op.chain starting from `receiver` (for a field operand, from dot).
  Value EvalFieldChain(Value receiver, const Operand& op, bool has_args) {
    // Returns before the has_args check, so a caller that must refuse arguments for a bare operand
    // does it itself.
    if (op.chain.empty()) return receiver;
    At(op.pos, op.source);
    if (has_args) Errorf("can't give argument to non-function {}", op.source);
    for (const std::string& name : op.chain) receiver = EvalField(receiver, name);
    return receiver;
  }

  // A missing receiver stays missing, so .a.b on a map without a gives a missing value instead of
  // an error. A nil receiver fails, and so does a record without the field, while a map without
  // the key gives missing.
  Value EvalField(const Value& receiver, const std::string& name) {
    switch (receiver.kind()) {
      case Kind::kMissing:
        return Value();
      case Kind::kNil:
        Errorf("nil pointer evaluating {}.{}", receiver.TypeName(), name);
      case Kind::kMap:
        return receiver.Find(name).value_or(Value());
      case Kind::kRecord:
        if (auto field = receiver.Find(name)) return *field;
        [[fallthrough]];
      default:
        Errorf("can't evaluate field {} in type {}", name, receiver.TypeName());
    }
  }

  Value EvalFunction(const Value& dot, const Operand& fn, std::span<const Operand> args,
                     const Value* final) {
    // args[0] is the function itself and does not count, while a piped value does: .x | eq 1 has
    // two args entries plus the piped value, so count is 2.
    const size_t count = args.size() - 1 + (final != nullptr ? 1 : 0);
    // Runs before the arguments are evaluated, so a wrong count is reported ahead of errors inside
    // them.
    auto want = [&](size_t n, bool at_least) {
      if (at_least ? count >= n : count == n) return;
      At(fn.pos, fn.source);
      Errorf("wrong number of args for {}: want {}{} got {}", fn.name, at_least ? "at least " : "",
             n, count);
    };
    // Handled apart from Call because the operands after the deciding one must stay unevaluated:
    // and false (index .l 9) gives false even if .l is short.
    if (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr) {
      want(1, true);
      // Short-circuit: the first operand that decides is the result.
      const bool is_or = fn.builtin == Builtin::kOr;
      Value value;
      for (size_t i = 1; i < args.size(); ++i) {
        value = EvalArg(dot, args[i]);
        if (value.Truth() == is_or) return value;
      }
      // The piped value comes last, so it is the result when no written operand decides; otherwise
      // the last operand is.
      return final != nullptr ? *final : value;
    }
    switch (fn.builtin) {
      case Builtin::kNot:
      case Builtin::kLen:
        want(1, false);
        break;
      case Builtin::kNe:
        want(2, false);
        break;
      case Builtin::kEq:
      case Builtin::kIndex:
        want(1, true);
        break;
      // Registered functions get no count check here; Split and Quote below make their own.
      default:
        break;
    }
    std::vector<Value> argv;
    argv.reserve(count);
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(EvalArg(dot, args[i]));
    if (final != nullptr) argv.push_back(*final);
    // The arguments moved the position; an error from the call belongs to the function.
    At(fn.pos, fn.source);
    Result<Value> result = Call(fn, argv);
    if (!result) Errorf("error calling {}: {}", fn.name, result.error().message());
    return std::move(*result);
  }

  // Relies on EvalFunction's count checks: argv[0] and, for ne, argv[1] are read without testing
  // the size.
  Result<Value> Call(const Operand& fn, std::span<const Value> argv) {
    switch (fn.builtin) {
      case Builtin::kNot:
        return Value::Bool(!argv[0].Truth());
      case Builtin::kEq:
        return Eq(argv);
      case Builtin::kNe: {
        auto equal = Equal(argv[0], argv[1]);
        if (!equal) return Fail(equal.error());
        return Value::Bool(!*equal);
      }
      case Builtin::kIndex:
        return Index(argv);
      case Builtin::kLen:
        return Len(argv[0]);
      default:
        return (*fn.function)(argv);
    }
  }

  Value LookupVar(const std::string& name) {
    // Searches from the top, so an inner declaration hides an outer one of the same name.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    Errorf("undefined variable: {}", name);
  }

  // Changes the innermost existing slot instead of adding one. An assignment inside an if body to
  // a variable declared before it therefore survives the end of the body, which drops only the
  // newer slots.
  void SetVar(const std::string& name, const Value& value) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = value;
        return;
      }
    }
    Errorf("undefined variable: {}", name);
  }

  // Only a reference: the tree must outlive the State.
  const Tree& tree_;
  std::string out_;
  // Used as a stack: a scope ends by cutting it back to the size it had at the start.
  std::vector<std::pair<std::string, Value>> vars_;
  Pos at_;
  std::string at_source_;
};

// Length of the UTF-8 sequence at the start of `s`, 1 for a byte that starts none.
size_t SequenceLength(std::string_view s) {
  // Needs a non-empty text; Split calls it only while something is left.
  auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80             ? 1
               : (b & 0xe0) == 0xc0 ? 2
               : (b & 0xf0) == 0xe0 ? 3
               : (b & 0xf8) == 0xf0 ? 4
                                    : 1;
  // A sequence cut off by the end of the text counts as a single byte, so the caller still moves
  // forward.
  if (len > s.size()) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 1;
  }
  return len;
}

// The result is a view, not a copy, so what it points into has to stay alive while it is used.
Result<std::string_view> TextArgument(const Value& v) {
  if (v.IsMissing()) return Failf("invalid value; expected string");
  if (v.kind() != Kind::kText) {
    return Failf("wrong type for value; expected string; got {}", v.TypeName());
  }
  return v.AsText();
}

}  // namespace

// Each call builds its own State. On failure the output gathered so far is dropped and only the
// error comes back.
Result<std::string> Template::Execute(const Value& data) const {
  State state(*tree_, data);
  try {
    state.Walk(data, tree_->root);
  } catch (const ExecFailure& failure) {
    return Fail(Error(failure.message));
  } catch (const std::exception& e) {
    // Other standard exceptions raised during the walk become errors too, with the template's name
    // but no position.
    return Failf("template: {}: {}", tree_->name, e.what());
  }
  return state.TakeOutput();
}

// Cuts at every separator and keeps empty pieces: "a,b," with "," gives "a", "b" and "". An empty
// text gives one empty piece, but none when the separator is empty too.
Result<Value> Split(std::span<const Value> args) {
  if (args.size() != 2) return Failf("wrong number of args for split: want 2 got {}", args.size());
  auto s = TextArgument(args[0]);
  if (!s) return Fail(s.error());
  auto sep = TextArgument(args[1]);
  if (!sep) return Fail(sep.error());
  std::vector<std::string> pieces;
  std::string_view rest = *s;
  // An empty separator splits into UTF-8 characters; searching for it would match at 0 forever.
  if (sep->empty()) {
    while (!rest.empty()) {
      size_t len = SequenceLength(rest);
      pieces.emplace_back(rest.substr(0, len));
      rest.remove_prefix(len);
    }
  } else {
    while (true) {
      size_t at = rest.find(*sep);
      if (at == std::string_view::npos) break;
      pieces.emplace_back(rest.substr(0, at));
      rest.remove_prefix(at + sep->size());
    }
    // What follows the last separator is a piece even when it is empty.
    pieces.emplace_back(rest);
  }
  return Value::From(std::move(pieces));
}

Result<Value> Quote(std::span<const Value> args) {
  if (args.size() != 1) return Failf("wrong number of args for quote: want 1 got {}", args.size());
  auto s = TextArgument(args[0]);
  if (!s) return Fail(s.error());
  return Value::Text(text::Quote(*s));
}

}  // namespace kestovan::texttemplate
