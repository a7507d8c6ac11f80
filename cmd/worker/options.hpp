// cmd/worker/options.hpp
//
// The worker's options and how each one is resolved against its environment variable
// (the option's name upper-cased, "-" replaced by "_"):
//   a text option takes the variable when it is set and not empty, else the command line;
//   a boolean option takes the command line when the variable is empty or unset, else true
//   exactly when the variable, trimmed and lower-cased, is "true", "1" or "yes";
//   the provisioner filters start from the --filter pairs, and the comma-separated
//   key=value pieces of FILTER replace pairs of the same key (malformed pieces are skipped).
// The environment is read through an EnvLookup so the rules can be checked without touching
// the process environment. Also holds the usage text shown for an incomplete start.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cmd/worker/flag_set.hpp"
#include "internal/base/error.hpp"

namespace kestovan::startup {

// The value type of the repeatable --filter key=value option.
class FilterFlags : public FlagValue {
 public:
  // Adds or replaces one pair; refuses a value without "=" or with an empty key.
  Result<void> Set(std::string_view value) override;
  // "k1=v1,k2=v2".
  std::string String() const override;

  std::map<std::string, std::string> pairs;
};

// Everything start-up and the role constructors read from the options.
struct Settings {
  std::string role;
  std::string orchestrator_url;  // --api-orchestrator
  std::string api_url;
  std::string environment_group_uuid;
  std::string instance_uuid;
  std::string signature;  // sent to the orchestrator unchanged; never logged
  bool is_mutu = false;
  bool enable_stats = false;
  std::string version;
  std::string worker_id;
  std::string total_cpu;
  std::string total_memory;
  std::string total_disk;
  std::map<std::string, std::string> filters;  // provisioner filters
};

// The options as given on the command line, before the environment is consulted.
struct CommandLine {
  Settings given;  // every field but `filters`
  FilterFlags filters;
};

// Returns the value of an environment variable, empty when it is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
// The lookup of the process environment.
EnvLookup ProcessEnv();

// "total-cpu" -> "TOTAL_CPU".
std::string flagToEnvVar(std::string_view flag);

std::string getStringParam(const std::string& flag_value, const std::string& env_var,
                           const EnvLookup& env);
bool getBoolParam(bool flag_value, const std::string& env_var, const EnvLookup& env);
std::map<std::string, std::string> getFilterParams(const FilterFlags& flags, const EnvLookup& env);

// Registers every option of the worker, writing into `command_line`.
void RegisterOptions(FlagSet& flags, CommandLine& command_line);

// Resolves every setting from the command line and the environment.
Settings ResolveSettings(const CommandLine& command_line, const EnvLookup& env);

// The 23-line text printed on standard output when the role or the orchestrator URL is missing.
std::string_view UsageText();

}  // namespace kestovan::startup
