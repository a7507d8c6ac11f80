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

}  // namespace

std::string ShellQuote(std::string_view value) { return "'" + QuotedInner(value) + "'"; }

std::string MaskSecrets(std::string_view text, const std::vector<std::string_view>& secrets) {
  std::vector<std::string> forms;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    forms.emplace_back(secret);
    if (std::string quoted = QuotedInner(secret); quoted != secret) forms.push_back(quoted);
  }
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto match = std::find_if(forms.begin(), forms.end(), [&](const std::string& form) {
      return text.substr(i).starts_with(form);
    });
    if (match != forms.end()) {
      out += kMask;
      i += match->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace kestovan::cmd
