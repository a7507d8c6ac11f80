// tests/support/host_peers/require.hpp
//
// Tests only: what a test that drives a real host program (wg, wireguard-go, ssh-keygen, sshd,
// openssl) needs before it starts. A missing program, or a missing root right for namespaces,
// skips the test with the reason on a developer machine and fails it under CI (CI=true), where
// scripts/install-deps installed everything and the tests run as root.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/engine/engine_harness.hpp"

namespace kestovan::host_peers {

// The reason `program` cannot be run (not on PATH), naming the Debian package that brings it.
std::optional<std::string> ProgramMissing(std::string_view program, std::string_view package);

// The reason the test cannot do `what` (not running as root).
std::optional<std::string> RootMissing(std::string_view what);

}  // namespace kestovan::host_peers

// KESTOVAN_REQUIRE_PEER (engine_harness.hpp) ends a test with one of these reasons.
