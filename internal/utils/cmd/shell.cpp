#include "internal/utils/cmd/shell.hpp"

#include <algorithm>

namespace kestovan::cmd {
namespace {

constexpr std::string_view kMask = "****";

// The secret as it appears between the single quotes of ShellQuote.
std::string QuotedInner(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// The longest proper part of `form` that a cut could have left at an edge of `text`: the
// form's end opening the text (`atStart`), or its beginning closing it; 0 when there is none.
size_t CutPart(std::string_view text, std::string_view form, bool atStart) {
  for (size_t part = std::min(form.size() - 1, text.size()); part > 0; --part) {
    if (atStart ? text.starts_with(form.substr(form.size() - part))
                : text.ends_with(form.substr(0, part))) {
      return part;
    }
  }
  return 0;
}

}  // namespace

std::string ShellQuote(std::string_view value) { return "'" + QuotedInner(value) + "'"; }

std::string MaskSecrets(std::string_view text, const std::vector<std::string_view>& secrets,
                        CutEdges cut) {
  std::vector<bool> hidden(text.size(), false);
  auto hide = [&](size_t from, size_t count) {
    std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(from), count, true);
  };
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    const std::string quoted = QuotedInner(secret);
    for (std::string_view form : {secret, std::string_view(quoted)}) {
      for (size_t at = text.find(form); at != std::string_view::npos;
           at = text.find(form, at + 1)) {
        hide(at, form.size());
      }
      if (cut.start) hide(0, CutPart(text, form, true));
      if (cut.end) {
        const size_t part = CutPart(text, form, false);
        hide(text.size() - part, part);
      }
      // A secret without a ' is its own quoted form: the second pass would find the same.
      if (quoted == secret) break;
    }
  }

  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kMask;
    }
  }
  return out;
}

Error MaskSecrets(const Error& error, const std::vector<std::string_view>& secrets) {
  std::string masked = MaskSecrets(error.message(), secrets);
  if (masked == error.message()) return error;
  return Error(std::move(masked), error.kind(), error.code());
}

}  // namespace kestovan::cmd
