#include "pkg/externals/orchestrator/generated/wire_json_fields.hpp"

#include <algorithm>
#include <map>

#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi::wire_json_internal {
namespace {

constexpr uint32_t kEmptySlot = ~uint32_t{0};

char FoldByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a of the key in lower case.
uint64_t FoldedHash(std::string_view key) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : key) hash = (hash ^ static_cast<unsigned char>(FoldByte(c))) * 1099511628211ull;
  return hash;
}

bool EqualsFolded(std::string_view folded, std::string_view key) {
  if (folded.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (folded[i] != FoldByte(key[i])) return false;
  }
  return true;
}

}  // namespace

// Per object being decoded: which received key each field took.
class FieldDecoders::KeyChoice {
 public:
  explicit KeyChoice(size_t fields) : matches_(fields, KeyMatch::kNone) {}

  // Whether the field takes the value under `key`, recording it when it does.
  bool Take(size_t field, KeyMatch match, std::string_view key) {
    KeyMatch& current = matches_[field];
    if (match == KeyMatch::kFolded) {
      if (current == KeyMatch::kExact) return false;
      if (current == KeyMatch::kFolded) {
        std::string& taken = FoldedKey(field);
        if (key > taken) return false;
        taken = key;
      } else {
        folded_keys_.emplace_back(field, std::string(key));
      }
    }
    current = match;
    return true;
  }
  // Whether the field already holds a value read from this object.
  bool Taken(size_t field) const { return matches_[field] != KeyMatch::kNone; }

 private:
  std::string& FoldedKey(size_t field) {
    for (auto& [index, key] : folded_keys_) {
      if (index == field) return key;
    }
    return folded_keys_.emplace_back(field, std::string()).second;
  }

  std::vector<KeyMatch> matches_;
  std::vector<std::pair<size_t, std::string>> folded_keys_;  // rare: only folded matches
};

FieldDecoders::FieldDecoders(std::string_view type_name, std::vector<Field> fields)
    : type_name_(type_name), fields_(std::move(fields)) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    std::string folded(fields_[i].key);
    for (char& c : folded) c = FoldByte(c);
    by_folded_key_.push_back({std::move(folded), i});
  }
  // Fields whose keys fold alike stand together, in declared order.
  std::stable_sort(by_folded_key_.begin(), by_folded_key_.end(),
                   [](const Folded& a, const Folded& b) { return a.key < b.key; });
  size_t size = 1;
  while (size < 2 * by_folded_key_.size()) size *= 2;
  mask_ = size - 1;
  slots_.assign(size, kEmptySlot);
  for (size_t i = 0; i < by_folded_key_.size(); ++i) {
    if (i > 0 && by_folded_key_[i].key == by_folded_key_[i - 1].key) continue;
    size_t slot = FoldedHash(by_folded_key_[i].key) & mask_;
    while (slots_[slot] != kEmptySlot) slot = (slot + 1) & mask_;
    slots_[slot] = static_cast<uint32_t>(i);
  }
}

template <class Fn>
void FieldDecoders::ForEachMatch(std::string_view key, Fn&& fn) const {
  for (size_t slot = FoldedHash(key) & mask_; slots_[slot] != kEmptySlot;
       slot = (slot + 1) & mask_) {
    const size_t first = slots_[slot];
    if (!EqualsFolded(by_folded_key_[first].key, key)) continue;
    for (size_t i = first;
         i < by_folded_key_.size() && by_folded_key_[i].key == by_folded_key_[first].key; ++i) {
      const size_t index = by_folded_key_[i].index;
      fn(index, fields_[index].key == key ? KeyMatch::kExact : KeyMatch::kFolded);
    }
    return;
  }
}

Outcome FieldDecoders::Decode(JsonReader& r, void* record) const {
  if (r.TryNull()) return {};
  if (r.Peek() != ValueKind::kObject) {
    return SkipAndFail(r, fmt::format("cannot decode a non-object as {}", type_name_));
  }
  KeyChoice choice(fields_.size());
  std::map<size_t, Failure> failures;  // by field; the first declared one is reported
  std::string scratch;
  std::string_view key;
  r.EnterObject();
  while (r.NextMember(key, scratch)) {
    // Usually one field matches; should several, each reads the value from where it starts.
    const JsonReader value_start = r.Fork();
    bool read = false;
    ForEachMatch(key, [&](size_t field, KeyMatch match) {
      const bool reset = choice.Taken(field);
      if (!choice.Take(field, match, key)) return;
      JsonReader again = value_start;
      JsonReader& reader = read ? again : r;
      Outcome outcome = fields_[field].decode(reader, record, reset);
      read = true;
      if (outcome) {
        if (reset) failures.erase(field);
      } else {
        failures.insert_or_assign(field, std::move(outcome.error()));
      }
    });
    if (!read) r.Skip();
  }
  if (failures.empty()) return {};
  auto& [field, failure] = *failures.begin();
  return AtField(std::unexpected(std::move(failure)), fields_[field].key);
}

Outcome FieldEncoders::Encode(Writer& w, const void* record) const {
  w.Raw('{');
  bool first = true;
  for (const Field& field : fields_) {
    if (field.empty != nullptr && field.empty(record)) continue;
    if (!first) w.Raw(',');
    first = false;
    w.String(field.key);
    w.Raw(':');
    if (auto written = AtField(field.encode(w, record), field.key); !written) return written;
  }
  w.Raw('}');
  return {};
}

}  // namespace kestovan::openapi::wire_json_internal
