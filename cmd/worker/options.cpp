/*
 * Turns the worker's command line and environment into one Settings value. A single table pairs
 * each option name with a pointer to the Settings field it fills, and both registration and
 * resolution walk that table, so flag, variable and field stay in step. RegisterOptions has to run
 * first, then the flag set parses into the CommandLine, and only then can ResolveSettings lay the
 * environment over it. Filters take a path of their own because they are merged pair by pair
 * instead of being replaced as a whole.
 */
#include "cmd/worker/options.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

#include "internal/base/text.hpp"

namespace kestovan::startup {
namespace {

using text::TrimSpace;

// Changes only ASCII letters and ignores the locale; other bytes pass through as they are.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One option of the worker, writing into a text or a boolean field of Settings.
struct Option {
  // Written without dashes in front; the environment variable's name is derived from it too, so
  // renaming an option also renames its variable.
  std::string_view name;
  // The alternative held here decides whether an option is handled as text or as a boolean; a
  // third kind of field would need a handler in both std::visit calls below.
  std::variant<std::string Settings::*, bool Settings::*> field;
  std::string_view help;
};

// In the order they are registered and resolved; --filter follows them.
const Option kOptions[] = {
    {"role", &Settings::role,
     "Role of the worker (provisioner, monitoring, server, lb or instance)"},
    {"api-orchestrator", &Settings::orchestrator_url, "URL of the orchestrator API"},
    {"api-url", &Settings::api_url, "URL of the API server"},
    {"environment-group-uuid", &Settings::environment_group_uuid, "Environment Group UUID"},
    {"instance-uuid", &Settings::instance_uuid, "Instance UUID"},
    {"signature", &Settings::signature, "Signature"},
    {"mutu", &Settings::is_mutu, "Is mutu flag"},
    {"stats", &Settings::enable_stats, "Enable stats server"},
    {"version", &Settings::version, "Worker version"},
    {"worker-id", &Settings::worker_id, "Worker ID (required for provisioner role)"},
    {"total-cpu", &Settings::total_cpu,
     "Total CPU cores available on this worker (required for provisioner role)"},
    {"total-memory", &Settings::total_memory,
     "Total memory available on this worker (required for provisioner role)"},
    {"total-disk", &Settings::total_disk,
     "Total disk available on this worker (required for provisioner role)"},
};

constexpr std::string_view kFilterOption = "filter";
constexpr std::string_view kFilterHelp =
    "Filter servers by criteria such as zone or plan (can be repeated, e.g. "
    "--filter=zone=europe --filter=plan=premium)";

// Merges several lambdas into one callable, so std::visit picks the one whose parameter matches
// the pointer held. With no deduction guide written, it relies on C++20 deduction for aggregates.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

Result<void> FilterFlags::Set(std::string_view value) {
  // Splitting at the first "=" lets the value contain more of them: "zone=eu=west" gives key
  // "zone" and value "eu=west".
  size_t eq = value.find('=');
  if (eq == std::string_view::npos) {
    return Failf("invalid filter format {}, expected key=value", text::Quote(value));
  }
  std::string_view key = TrimSpace(value.substr(0, eq));
  // Tested after trimming, so " =x" is refused as well. An empty value is accepted: "zone=" stores
  // "zone" with "".
  if (key.empty()) return Fail(Error("filter key cannot be empty"));
  pairs.insert_or_assign(std::string(key), std::string(TrimSpace(value.substr(eq + 1))));
  return {};
}

// The map is ordered by key, so the pairs come out sorted, whatever order they were given in.
std::string FilterFlags::String() const {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += ',';
    out += key + "=" + value;
  }
  return out;
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::string {
    // getenv returns null for an unset variable, and building a std::string from null is
    // undefined, hence the test before the copy.
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
}

std::string flagToEnvVar(std::string_view flag) {
  std::string out;
  out.reserve(flag.size());
  for (char c : flag) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      // Digits, underscores and capitals are kept unchanged.
      out += c;
    }
  }
  return out;
}

std::string getStringParam(const std::string& flag_value, const std::string& env_var,
                           const EnvLookup& env) {
  std::string value = env(env_var);
  // The variable is not trimmed, so a single space counts as a value and replaces the flag.
  return value.empty() ? flag_value : value;
}

bool getBoolParam(bool flag_value, const std::string& env_var, const EnvLookup& env) {
  std::string value = env(env_var);
  // Emptiness is judged before trimming: " " counts as set and gives false even when the flag is
  // true.
  if (value.empty()) return flag_value;
  std::string word = ToLower(TrimSpace(value));
  // Any other word, "on" and "t" included, means false, so a variable can also switch off a flag
  // that was given.
  return word == "true" || word == "1" || word == "yes";
}

std::map<std::string, std::string> getFilterParams(const FilterFlags& flags, const EnvLookup& env) {
  std::map<std::string, std::string> filters = flags.pairs;
  // Kept in a named string because `rest` and the views cut from it point into its buffer for the
  // whole loop.
  std::string variable = env(flagToEnvVar(kFilterOption));
  std::string_view rest = variable;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view piece = TrimSpace(rest.substr(0, comma));
    // Each round drops one piece and its comma: "a=1,b=2" leaves "b=2", then nothing. Without a
    // comma the piece was the whole remainder, and the empty view ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = piece.find('=');
    // Skipped without a message, unlike in FilterFlags::Set; this also passes over the empty
    // pieces of ",,".
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(piece.substr(0, eq));
    if (key.empty()) continue;
    filters.insert_or_assign(std::string(key), std::string(TrimSpace(piece.substr(eq + 1))));
  }
  return filters;
}

// The flag set receives pointers into `command_line`, which must therefore stay alive and in place
// until parsing is over.
void RegisterOptions(FlagSet& flags, CommandLine& command_line) {
  Settings& given = command_line.given;
  for (const Option& option : kOptions) {
    std::visit(
        Overloaded{
            [&](std::string Settings::*text) {
              flags.String(std::string(option.name), &(given.*text), std::string(option.help));
            },
            [&](bool Settings::*boolean) {
              flags.Bool(std::string(option.name), &(given.*boolean), std::string(option.help));
            },
        },
        option.field);
  }
  // Registered as a FlagValue so that each repetition goes through FilterFlags::Set and adds to
  // the map.
  flags.Var(std::string(kFilterOption), &command_line.filters, std::string(kFilterHelp));
}

// Leaves `command_line` untouched, so the same one can be resolved again against another
// environment.
Settings ResolveSettings(const CommandLine& command_line, const EnvLookup& env) {
  Settings settings;
  const Settings& given = command_line.given;
  for (const Option& option : kOptions) {
    std::string env_var = flagToEnvVar(option.name);
    std::visit(Overloaded{
                   [&](std::string Settings::*text) {
                     // The same member pointer reads from `given` and writes to `settings`, so a
                     // value cannot land in a different field.
                     settings.*text = getStringParam(given.*text, env_var, env);
                   },
                   [&](bool Settings::*boolean) {
                     settings.*boolean = getBoolParam(given.*boolean, env_var, env);
                   },
               },
               option.field);
  }
  settings.filters = getFilterParams(command_line.filters, env);
  return settings;
}

// Written by hand and not generated from kOptions, so a new option has to be added here as well.
// The view refers to a string literal and stays valid for the whole run.
std::string_view UsageText() {
  return "Usage: ./worker --api-orchestrator=<url> "
         "--role=<provisioner|monitoring|server|lb|instance> [options]\n"
         "\n"
         "Common options:\n"
         "  --api-url=<url>                    URL of the API server\n"
         "  --environment-group-uuid=<uuid>    Environment Group UUID\n"
         "  --instance-uuid=<uuid>             Instance UUID\n"
         "  --signature=<signature>             Signature\n"
         "  --mutu                             Enable mutu mode\n"
         "  --stats                            Enable stats server\n"
         "  --version=<version>                Worker version\n"
         "\n"
         "Provisioner options:\n"
         "  --worker-id=<id>                   Worker ID (required for provisioner role)\n"
         "  --total-cpu=<value>                Total CPU cores available (required for "
         "provisioner role)\n"
         "  --total-memory=<value>             Total memory available (required for "
         "provisioner role)\n"
         "  --total-disk=<value>               Total disk available (required for "
         "provisioner role)\n"
         "  --filter=<key>=<value>             Filter servers by criteria such as zone or plan "
         "(can be repeated)\n"
         "                                     e.g. --filter=zone=europe --filter=plan=premium\n"
         "\n"
         "Environment variables can also be used (take precedence over flags):\n"
         "  ROLE, API_ORCHESTRATOR, API_URL, ENVIRONMENT_GROUP_UUID, INSTANCE_UUID,\n"
         "  SIGNATURE, MUTU, STATS, VERSION, WORKER_ID, TOTAL_CPU, TOTAL_MEMORY,\n"
         "  TOTAL_DISK, FILTER (comma-separated key=value pairs)\n";
}

}  // namespace kestovan::startup
