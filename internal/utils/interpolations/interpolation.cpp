#include "internal/utils/interpolations/interpolation.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>

namespace kestovan::interpolations {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls on_text for each run of plain text and on_placeholder(name, whole) for each
// placeholder of `text`, left to right; a matched placeholder consumes both its "%".
template <class OnText, class OnPlaceholder>
void Scan(std::string_view text, OnText on_text, OnPlaceholder on_placeholder) {
  size_t plain = 0;  // start of the text not yet handed over
  size_t i = 0;
  while ((i = text.find('%', i)) != std::string_view::npos) {
    size_t end = i + 1;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    if (end == i + 1 || end == text.size() || text[end] != '%') {
      i = end;  // the characters skipped are name characters, never a "%"
      continue;
    }
    on_text(text.substr(plain, i - plain));
    on_placeholder(text.substr(i + 1, end - i - 1), text.substr(i, end + 1 - i));
    i = plain = end + 1;
  }
  on_text(text.substr(plain));
}

bool HoldsPlaceholder(std::string_view text, std::string_view name) {
  bool found = false;
  Scan(
      text, [](std::string_view) {},
      [&](std::string_view placeholder_name, std::string_view) {
        found = found || placeholder_name == name;
      });
  return found;
}

// `text` with each placeholder replaced by *replacement(name), or left as written when that
// is nullptr or when replacing it would take the result past `limit` bytes. As long as the
// text itself fits the limit, so does the result.
std::string Substitute(std::string_view text,
                       const std::function<const std::string*(std::string_view)>& replacement,
                       size_t limit) {
  std::string out;
  size_t consumed = 0;  // bytes of `text` already handed over
  Scan(
      text,
      [&](std::string_view plain) {
        out += plain;
        consumed += plain.size();
      },
      [&](std::string_view name, std::string_view whole) {
        consumed += whole.size();
        const std::string* value = replacement(name);
        const size_t rest = text.size() - consumed;
        if (value != nullptr && value->size() <= limit &&
            out.size() + rest <= limit - value->size()) {
          out += *value;
        } else {
          out += whole;
        }
      });
  return out;
}

}  // namespace

void Interpolation::Add(std::string key, std::string value) {
  key_values_.push_back({std::move(key), std::move(value)});
  InterpolateKeyValues();
}

void Interpolation::InterpolateKeyValues() {
  std::map<std::string, std::string, std::less<>> lookup;
  for (const auto& kv : key_values_) lookup[kv.Key] = kv.Value;
  // Replacing %N% by a value that holds %N% again could never finish: it is left alone.
  std::set<std::string, std::less<>> self_referring;
  for (const auto& [key, value] : lookup) {
    if (HoldsPlaceholder(value, key)) self_referring.insert(key);
  }
  const auto replacement = [&](std::string_view name) -> const std::string* {
    if (self_referring.contains(name)) return nullptr;
    auto it = lookup.find(name);
    return it == lookup.end() ? nullptr : &it->second;
  };
  for (auto& kv : key_values_) {
    kv.Value = Substitute(kv.Value, replacement, std::max(kMaxValueSize, kv.Value.size()));
  }
}

const InterpolationKeyValues* Interpolation::First(std::string_view key) const {
  auto it = std::find_if(key_values_.begin(), key_values_.end(),
                         [&](const InterpolationKeyValues& kv) { return kv.Key == key; });
  return it == key_values_.end() ? nullptr : &*it;
}

std::string Interpolation::Get(std::string_view key) const {
  const InterpolationKeyValues* kv = First(key);
  return kv == nullptr ? std::string() : kv->Value;
}

std::string Interpolation::ComputeText(std::string_view text) const {
  return Substitute(
      text,
      [&](std::string_view name) -> const std::string* {
        const InterpolationKeyValues* kv = First(name);
        return kv == nullptr || kv->Value.empty() ? nullptr : &kv->Value;
      },
      std::numeric_limits<size_t>::max());
}

}  // namespace kestovan::interpolations
