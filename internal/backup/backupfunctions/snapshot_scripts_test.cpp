/*
 * Runs the two script launchers against small shell scripts written into a temporary directory, so
 * that quoting, JSON decoding, error texts and masking are checked through a real shell. The
 * fixture points the script variables at that directory and takes one run lock, which it passes to
 * each launch. A test writes a script with Script(), launches it, then reads the recorded words
 * back with Argv() or inspects the returned error and the captured log.
 */
#include "internal/backup/backupfunctions/snapshot_scripts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/metadata/settings.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::backup::backupfunctions {
namespace {

// Stand-in scripts that record their arguments, one per line, and answer as told.
class SnapshotScriptsTest : public ::testing::Test {
 protected:
  // The data directory variable is set before metadata::Init(), so that the lock taken below
  // belongs to the temporary directory. The backup script's path holds a space on purpose of the
  // check: a launcher that left the path unquoted would fail to start it.
  void SetUp() override {
    setenv("ZFS_BACKUP_SCRIPT", (dir_ / "zfs backup").c_str(), 1);
    setenv("ZFS_RESTORE_SCRIPT", (dir_ / "zfs-restore").c_str(), 1);
    setenv("KESTOVAN_DATA_DIR", (dir_ / "data").c_str(), 1);
    metadata::Init();
    auto lock = metadata::ResourceLock::TryLock("microvm-run-uuid-1");
    ASSERT_TRUE(lock && lock->has_value());
    lock_.emplace(std::move(**lock));
  }
  // The lock is released while its data directory is still the configured one; the second Init()
  // then drops the temporary setting for later tests.
  void TearDown() override {
    lock_.reset();
    unsetenv("KESTOVAN_DATA_DIR");
    metadata::Init();
  }

  // The preamble truncates "argv" on every run, so the file describes the latest launch alone. The
  // stream is a temporary that closes at the end of its statement, before the script is made
  // executable and launched.
  void Script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                               << (dir_ / "argv").string() << "'\n"
                               << body;
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
  }
  std::string Argv() const {
    std::ifstream in(dir_ / "argv");
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  test_support::TempDir dir_{"snapshot-scripts-test"};
  std::optional<metadata::ResourceLock> lock_;  // the machine's, which the scripts are handed
};

TEST_F(SnapshotScriptsTest, BackupScriptGetsThreeQuotedWordsAndAnswersInJson) {
  Script("zfs backup", "echo '{\"sizeBytes\": 12345678901, \"archiveName\": \"full-1.zfs\"}'\n");
  // The quote, the semicolon and the spaces would split or end an unquoted command; one recorded
  // line per argument shows that the text stayed a single word. The size 12345678901 does not fit
  // in 32 bits.
  auto sent = SendSnapshotWithScript("uuid-1", "it's; rm -rf /", "2026-12-14-0930", *lock_, {});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, (OutputBackupInfo{12345678901, "full-1.zfs"}));
  EXPECT_EQ(Argv(), "uuid-1\nit's; rm -rf /\n2026-12-14-0930\n");
}

TEST_F(SnapshotScriptsTest, BackupScriptFailuresCarryTheirOutputMasked) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Expected texts are prefixes, because the decoder's own wording follows them. The second script
  // prints a valid document after another line, and still fails since the whole output has to be
  // the document.
  for (const Case& c : std::vector<Case>{
           {"failed script", "echo 'upload with key s3cr3t refused' >&2; exit 3\n",
            "exit status 3: upload with key **** refused\n"},
           {"text around the document",
            "echo 'starting s3cr3t'; echo '{\"sizeBytes\":1,\"archiveName\":\"a\"}'\n",
            "Failed to unmarshal command result: "},
           {"size that is no integer", "echo '{\"sizeBytes\":\"1\",\"archiveName\":\"a\"}'\n",
            "Failed to unmarshal command result: "},
       }) {
    Script("zfs backup", c.body);
    auto sent = SendSnapshotWithScript("u", "i", "full", *lock_, {"s3cr3t"});
    ASSERT_FALSE(sent) << c.name;
    EXPECT_TRUE(sent.error().message().starts_with(c.expected))
        << c.name << ": " << sent.error().message();
    EXPECT_EQ(sent.error().message().find("s3cr3t"), std::string::npos) << c.name;
  }
  Script("zfs backup", "echo 'junk s3cr3t'\n");
  auto junk = SendSnapshotWithScript("u", "i", "full", *lock_, {"s3cr3t"});
  ASSERT_FALSE(junk);
  // The first newline is the one echo printed, the second closes the error format.
  EXPECT_TRUE(junk.error().message().ends_with("\nRaw: junk ****\n\n")) << junk.error().message();
}

TEST_F(SnapshotScriptsTest, RestoreScriptLeavesAnEmptyArchiveOutAndLogsAFailure) {
  Script("zfs-restore", "exit 0\n");
  ASSERT_TRUE(RestoreSnapshotWithScript("uuid-1", "vm-1", "", *lock_, {}));
  // An empty archive passed as a word would have left a third, blank line here.
  EXPECT_EQ(Argv(), "uuid-1\nvm-1\n");
  ASSERT_TRUE(RestoreSnapshotWithScript("uuid-1", "vm-1", "a b.zfs", *lock_, {}));
  EXPECT_EQ(Argv(), "uuid-1\nvm-1\na b.zfs\n");

  test_support::LogCapture logs;
  Script("zfs-restore", "echo 'no archive for s3cr3t' >&2; exit 1\n");
  auto failed = RestoreSnapshotWithScript("uuid-1", "vm-1", "", *lock_, {"s3cr3t"});
  ASSERT_FALSE(failed);
  // The returned error carries the exit status alone; the standard error text goes to the log
  // line.
  EXPECT_EQ(failed.error().message(), "exit status 1");
  EXPECT_TRUE(logs.Contains(
      "[Backup] Error restoring Microvm instance vm-1: exit status 1 - no archive for ****"))
      << logs.Joined();
}

// Each output keeps its first 1 MiB: a secret that the limit cuts is masked as well as a whole
// one, also when more text follows it in the error or the log line.
TEST_F(SnapshotScriptsTest, ASecretCutByTheOutputLimitIsMaskedToo) {
  // 1 MiB less 4 bytes: the limit keeps "s3cr" of the secret.
  const std::string filler = "head -c 1048572 /dev/zero | tr '\\0' x";
  // The limit is 1048576 bytes and the filler takes 1048572, so 4 bytes of the secret survive.
  // Searching for "s3cr" instead of the whole secret is what detects such a remnant.
  Script("zfs backup", filler + " >&2; echo s3cr3t >&2; exit 3\n");
  auto failed = SendSnapshotWithScript("u", "i", "full", *lock_, {"s3cr3t"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().ends_with("x****"))
      << failed.error().message().substr(0, 80);
  EXPECT_EQ(failed.error().message().find("s3cr"), std::string::npos);

  Script("zfs backup", filler + "; echo s3cr3t\n");
  auto unreadable = SendSnapshotWithScript("u", "i", "full", *lock_, {"s3cr3t"});
  ASSERT_FALSE(unreadable);
  // The raw output was cut before echo's newline, so the single newline here comes from the error
  // format.
  EXPECT_TRUE(unreadable.error().message().ends_with("x****\n"));
  EXPECT_EQ(unreadable.error().message().find("s3cr"), std::string::npos);

  test_support::LogCapture logs;
  Script("zfs-restore", filler + " >&2; echo s3cr3t >&2; exit 1\n");
  ASSERT_FALSE(RestoreSnapshotWithScript("uuid-1", "vm-1", "", *lock_, {"s3cr3t"}));
  EXPECT_TRUE(logs.Contains("x****"));
  EXPECT_FALSE(logs.Contains("s3cr"));
}

}  // namespace
}  // namespace kestovan::backup::backupfunctions
