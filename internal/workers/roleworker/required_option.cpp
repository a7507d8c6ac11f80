/*
 * Ends a role's start with a logged line when a required option's value is empty.
 */
#include "internal/workers/roleworker/required_option.hpp"

#include "internal/base/log.hpp"
#include "internal/base/task.hpp"

namespace kestovan::roleworker {

void RequireOption(const std::string& value, const char* option) {
  if (!value.empty()) return;
  log::Printf("missing required '--{}' argument", option);
  Exit(1);
}

}  // namespace kestovan::roleworker
