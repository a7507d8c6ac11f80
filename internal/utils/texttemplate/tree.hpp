// internal/utils/texttemplate/tree.hpp
//
// The parse tree shared by the parser and the executor of template.hpp. Not part of the
// module's interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/utils/texttemplate/template.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::texttemplate {

// Where a node starts in the source, for messages: 1-based line, 0-based byte in the line.
struct Pos {
  int line = 1;
  int col = 0;
};

enum class Builtin { kNone, kAnd, kOr, kNot, kEq, kNe, kIndex, kLen };

struct Pipe;

struct Operand {
  enum class Type { kField, kVariable, kDot, kNil, kConstant, kFunction, kPipe };
  Type type = Type::kDot;
  std::string name;                // variable ("$x", "$") or function name
  std::vector<std::string> chain;  // field names read after the term
  Value constant;                  // kConstant: a literal
  std::shared_ptr<Pipe> pipe;      // kPipe: a parenthesized pipeline
  Builtin builtin = Builtin::kNone;
  const Function* function = nullptr;  // kFunction with kNone: the caller's function
  std::string source;
  Pos pos;
};

struct Command {
  std::vector<Operand> args;
  std::string source;
  Pos pos;
};

struct Pipe {
  std::vector<std::string> decl;  // declared or assigned variables
  bool is_assign = false;
  std::vector<Command> cmds;
  Pos pos;
};

struct Node;
using List = std::vector<Node>;

struct Node {
  enum class Type { kText, kAction, kIf, kRange, kWith };
  Type type = Type::kText;
  Pos pos;
  std::string text;  // kText
  Pipe pipe;         // all but kText
  List list;         // kIf, kRange, kWith
  List else_list;
};

struct Tree {
  std::string name;
  List root;
  FuncMap functions;
};

}  // namespace kestovan::texttemplate
