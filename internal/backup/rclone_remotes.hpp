// internal/backup/rclone_remotes.hpp
//
// The two rclone remotes through which the host scripts of a micro virtual machine reach its
// object store. For the name U (the machine's service uuid):
//   [U-root]  type s3: provider, endpoint, region, access_key_id, secret_access_key
//   [U]       type alias: remote = U-root:/<bucket>/<path>
//
// They are written straight into rclone's configuration file for the worker's user (the path
// rclone reports as the last line of `rclone config file`), never through rclone's command
// line: an argument shows in /proc to every user of the host, and `rclone config create`
// echoes the section it made. The file is rewritten whole, under one process-wide lock: every
// other section is kept byte for byte, the two sections are replaced (appended at the end),
// and the text goes to a temporary file of mode 0600 beside it, synced and renamed over it, so
// a reader sees the old file or the new one and the secret is never readable by others.
//
// The name must be a uuid and no value may hold a CR or LF, which would start a section of
// its own in the file. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/object_storage.hpp"
#include "internal/base/error.hpp"

namespace kestovan::backup {

// Succeeds unless `value` holds a CR or LF, which would start a line of its own in an rclone
// file: "invalid rclone option <option>: the value holds a line break".
Result<void> CheckRcloneValue(std::string_view option, std::string_view value);

// Writes the remotes U-root and U of `info` (whose Path is used as it is).
Result<void> WriteRcloneRemotes(std::string_view name, const S3Info& info);

// The file rclone reads for the worker's user: the last line that `rclone config file`
// prints (within metadata::HostCommandTimeLimit()). Fails with "<error> - <standard error>"
// when the command fails or times out.
Result<std::string> RcloneConfigPath();

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;  // written as "key = value"
};

// `existing` without the sections named like one of `sections` (a section runs from its
// "[name]" line to the next section line), followed by `sections`, a blank line before each.
std::string ReplaceIniSections(std::string_view existing, const std::vector<IniSection>& sections);

}  // namespace kestovan::backup
