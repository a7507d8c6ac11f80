// cmd/worker/flag_set.hpp
//
// The worker's command-line parser, with the rules operators already use with it:
//   "-name" and "--name" are the same option;
//   a text option takes "-name=value" or the next argument as its value (even one starting
//   with "-"); a boolean option takes a value only after "=" (1, 0, t, f, T, F, true, false,
//   TRUE, FALSE, True, False) and alone means true;
//   parsing stops at the first argument that is not an option, at "-" (not consumed) and
//   after "--" (consumed); a repeated option is set again (for a text, the last one wins).
// Parse() does not print or exit: it returns the refusal's message, or tells that help was
// asked for (-h, -help, --h, --help); Usage() is the option list to show in both cases.
// Not thread-safe; used once by start-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::startup {

// A value an option writes into. Set() is called once per occurrence on the command line.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one occurrence's value; an error refuses the whole command line.
  virtual Result<void> Set(std::string_view value) = 0;
  // The value as text (shown as the option's default in the option list when not empty).
  virtual std::string String() const = 0;
};

enum class ParseOutcome { kParsed, kHelpRequested };

class FlagSet {
 public:
  // `program` names the program in the first line of the option list.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registration names the option without dashes; `target` must outlive the FlagSet.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Var(std::string name, FlagValue* target, std::string usage);

  // Parses the arguments after the program name.
  Result<ParseOutcome> Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option, sorted by name, with its help text.
  std::string Usage() const;

 private:
  enum class Kind { kText, kBool, kOther };
  struct Flag {
    Kind kind;
    FlagValue* value;
    std::string usage;
    std::string default_text;
  };
  void Add(std::string name, Kind kind, FlagValue* value, std::string usage);

  std::string program_;
  std::vector<std::unique_ptr<FlagValue>> owned_;  // the values behind String() and Bool()
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace kestovan::startup
