/*
 * Sets the limit variables for a scope and compares what the functions return. Since they read the
 * environment at each call, no reload is needed between cases.
 */
#include "internal/metadata/time_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env/scoped_env.hpp"

namespace kestovan::metadata {
namespace {

using std::chrono::seconds;
using test_support::ScopedEnv;

TEST(TimeLimitsTest, WholeSecondsOrTheDefaultAndZeroOnlyForBackupScripts) {
  const struct {
    std::optional<std::string> value;
    // Both limits get the same text in each case, which shows their different lower bounds: "0"
    // gives 30 for the stop limit but 0 for the backup scripts, whose default is also 0.
    seconds stop, backup;
  } cases[] = {
      {std::nullopt, seconds(30), seconds(0)}, {"", seconds(30), seconds(0)},
      {"5", seconds(5), seconds(5)},           {"0", seconds(30), seconds(0)},
      {"-3", seconds(30), seconds(0)},         {"10s", seconds(30), seconds(0)},
      {" 7", seconds(30), seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // A null pointer stands for an unset variable, as distinct from one set to the empty text.
    const char* value = c.value ? c.value->c_str() : nullptr;
    ScopedEnv stop("KESTOVAN_STOP_TIMEOUT_SECONDS", value);
    ScopedEnv backup("KESTOVAN_BACKUP_SCRIPT_TIMEOUT_SECONDS", value);
    EXPECT_EQ(StopTimeLimit(), c.stop);
    EXPECT_EQ(BackupScriptTimeLimit(), c.backup);
  }
  ScopedEnv host("KESTOVAN_HOST_COMMAND_TIMEOUT_SECONDS", nullptr);
  ScopedEnv provisioner("KESTOVAN_PROVISIONER_COMMAND_TIMEOUT_SECONDS", nullptr);
  EXPECT_EQ(HostCommandTimeLimit(), seconds(300));
  EXPECT_EQ(ProvisionerCommandTimeLimit(), seconds(1800));
}

TEST(TimeLimitsTest, TheBackupContainerWaitIsAPositiveNumberOfSecondsElseAMinute) {
  {
    ScopedEnv unset("KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS", nullptr);
    EXPECT_EQ(BackupContainerTimeLimit(), seconds(60));
  }
  {
    // Differs from the default of 60, so a variable that was ignored would show.
    ScopedEnv set("KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS", "600");
    EXPECT_EQ(BackupContainerTimeLimit(), seconds(600));
  }
  // Zero is below this limit's least value of 1, so it gives the default instead of meaning no
  // limit.
  ScopedEnv zero("KESTOVAN_BACKUP_CONTAINER_TIMEOUT_SECONDS", "0");
  EXPECT_EQ(BackupContainerTimeLimit(), seconds(60));
}

}  // namespace
}  // namespace kestovan::metadata
