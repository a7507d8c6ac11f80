// internal/utils/cmd/shell.hpp
//
// The two helpers every host command line is built and logged with.
//   ShellQuote   one shell word that the shell reads back as exactly `value`, whatever it
//                holds: the value in single quotes, each ' written as '\''. Every value from
//                the orchestrator or the options goes into a command line this way.
//   MaskSecrets  the text to log in place of a command line, or of a command's output, that
//                may hold secrets: every occurrence of each non-empty secret, both as it stands
//                and as ShellQuote writes it inside a line, becomes "****", overlapping and
//                neighbouring occurrences one "****" together (a secret that contains another
//                one is masked whole). An output that was cut from a longer one says at which
//                edge (`CutEdges`): a secret the cut divided leaves a part there, and the
//                longest part of a secret found at a cut edge is masked too. Mask an output
//                on its own, before it is joined with other text, so that its edges stay edges.
//                Its Error form masks an error's message: the error itself (its cause kept)
//                when nothing was masked, else a new one with the masked message, kind and
//                code, and no cause (the cause's text is in the message it would give away).
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::cmd {

std::string ShellQuote(std::string_view value);

// Where a text was cut from a longer output: at its start (the newest bytes were kept) or at
// its end (the first bytes were kept).
struct CutEdges {
  bool start = false;
  bool end = false;
};

// MaskSecrets(line, {access_key, secret_key}).
std::string MaskSecrets(std::string_view text, const std::vector<std::string_view>& secrets,
                        CutEdges cut = {});
Error MaskSecrets(const Error& error, const std::vector<std::string_view>& secrets);

}  // namespace kestovan::cmd
