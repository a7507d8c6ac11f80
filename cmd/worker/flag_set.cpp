/*
 * Maps option names to values that write straight into the caller's variables. Registration wraps
 * each target in a FlagValue and files it under its name; Parse then walks the arguments, splits
 * off the name and hands the text to that value's Set. Targets are written as parsing goes, so
 * options before a refused one keep their new values. Usage is built from the registrations alone
 * and works with or without a Parse.
 */
#include "cmd/worker/flag_set.hpp"

#include <utility>

#include "internal/base/text.hpp"

namespace kestovan::startup {
namespace {

class TextValue : public FlagValue {
 public:
  explicit TextValue(std::string* target) : target_(target) {}
  Result<void> Set(std::string_view value) override {
    *target_ = value;
    return {};
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Result<void> Set(std::string_view value) override {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (std::string_view word : kTrue) {
      if (value == word) {
        *target_ = true;
        return {};
      }
    }
    for (std::string_view word : kFalse) {
      if (value == word) {
        *target_ = false;
        return {};
      }
    }
    return Fail(Error("parse error"));
  }
  std::string String() const override { return std::string(text::FormatBool(*target_)); }

 private:
  bool* target_;
};

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Add(std::string name, Kind kind, FlagValue* value, std::string usage) {
  // Taken at registration, so Usage shows the value the target had then, even after Parse has
  // changed it. Set defaults before registering.
  std::string default_text = value->String();
  // Registering a name again replaces the earlier entry.
  flags_.insert_or_assign(std::move(name),
                          Flag{kind, value, std::move(usage), std::move(default_text)});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // flags_ holds plain pointers to these objects. They are allocated one by one, so the pointers
  // stay valid when the vector grows.
  owned_.push_back(std::make_unique<TextValue>(target));
  Add(std::move(name), Kind::kText, owned_.back().get(), std::move(usage));
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  owned_.push_back(std::make_unique<BoolValue>(target));
  Add(std::move(name), Kind::kBool, owned_.back().get(), std::move(usage));
}

void FlagSet::Var(std::string name, FlagValue* target, std::string usage) {
  Add(std::move(name), Kind::kOther, target, std::move(usage));
}

Result<ParseOutcome> FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, or "-" alone
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    // Refuses "---x", "-=x" and the like, so the name has at least one character from here on.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf("bad flag syntax: {}", arg);
    }
    // From here i is the next argument, which a text option may take as its value.
    ++i;

    bool has_value = false;
    std::string_view value;
    // Splits at the first "=": "role=a=b" gives the name "role" and the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a registered "help" or "h" option takes precedence.
      if (name == "help" || name == "h") return ParseOutcome::kHelpRequested;
      return Failf("flag provided but not defined: -{}", name);
    }
    const Flag& flag = it->second;

    // Handled before the next argument can be taken, so "--mutu false" sets true and leaves
    // "false" as the first non-option.
    if (flag.kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (auto set = flag.value->Set(value); !set) {
        return Failf("invalid boolean value {} for -{}: {}", text::Quote(value), name, set.error());
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return Failf("flag needs an argument: -{}", name);
      value = args[i++];
    }
    if (auto set = flag.value->Set(value); !set) {
      return Failf("invalid value {} for flag -{}: {}", text::Quote(value), name, set.error());
    }
  }
  return ParseOutcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (flag.kind == Kind::kText) entry += " string";
    // The four characters are two blanks, the dash and one letter. The type word counts too, so "
    // -v string" starts a new line.
    if (flag.kind == Kind::kOther) entry += " value";
    // A one-letter option keeps its help on the same line; longer ones start a new line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    // Empty texts and false booleans show no default.
    bool is_zero =
        flag.default_text.empty() || (flag.kind == Kind::kBool && flag.default_text == "false");
    if (!is_zero) {
      entry += flag.kind == Kind::kText
                   ? fmt::format(" (default {})", text::Quote(flag.default_text))
                   : fmt::format(" (default {})", flag.default_text);
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace kestovan::startup
