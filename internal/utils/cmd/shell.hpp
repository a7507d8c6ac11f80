// internal/utils/cmd/shell.hpp
//
// The two helpers every host command line is built and logged with.
//   ShellQuote   one shell word that the shell reads back as exactly `value`, whatever it
//                holds: the value in single quotes, each ' written as '\''. Every value from
//                the orchestrator or the options goes into a command line this way.
//   MaskSecrets  the text to log in place of a command line, or of a command's output, that
//                may hold secrets: every occurrence of each non-empty secret, both as it stands
//                and as ShellQuote writes it inside a line, becomes "****". Longer secrets are
//                matched first, so a secret that contains another one is masked whole.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cmd {

std::string ShellQuote(std::string_view value);

// MaskSecrets(line, {access_key, secret_key}).
std::string MaskSecrets(std::string_view text, const std::vector<std::string_view>& secrets);

}  // namespace kestovan::cmd
