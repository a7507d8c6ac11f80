#include "pkg/externals/orchestrator/generated/wire_json_fields.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi::wire_json_internal {
namespace {

constexpr uint32_t kEmptySlot = ~uint32_t{0};

char FoldByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keys are hashed and compared a word at a time: Word(s, at) for at = 0, 8, ... below the
// size. The words of a text cover every byte of it and depend on nothing else: a text of eight
// bytes or more is read eight bytes at a time, the last word being the eight bytes that end it
// (overlapping the one before); a shorter one is one word of loads that overlap likewise.
uint64_t Word(std::string_view s, size_t at) {
  const char* const p = s.data();
  const size_t n = s.size();
  uint64_t word = 0;
  if (n >= 8) {
    std::memcpy(&word, p + std::min(at, n - 8), 8);
  } else if (n >= 4) {
    uint32_t low = 0, high = 0;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    word = low | uint64_t{high} << 32;
  } else if (n > 0) {
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    word = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  }
  return word;
}

// `word` with each ASCII capital made a small letter, as FoldByte does for one byte.
uint64_t FoldWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t ascii = word & (kOnes * 0x7f);
  // The high bit of a byte of these sums is set where the byte is at least 'A', and where it
  // is beyond 'Z'; neither sum carries into the next byte.
  const uint64_t from_a = ascii + kOnes * (0x80 - 'A');
  const uint64_t beyond_z = ascii + kOnes * (0x80 - 'Z' - 1);
  const uint64_t capitals = from_a & ~beyond_z & ~word & (kOnes * 0x80);
  return word | (capitals >> 2);  // 0x20, what a small letter adds to its capital
}

// A hash of the key in lower case.
uint64_t FoldedHash(std::string_view key) {
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t hash = 14695981039346656037ull ^ key.size();
  for (size_t at = 0; at < key.size(); at += 8) hash = (hash ^ FoldWord(Word(key, at))) * kPrime;
  // The table takes the low bits, which the products above draw from low bytes only.
  return hash ^ (hash >> 32);
}

bool EqualsFolded(std::string_view folded, std::string_view key) {
  if (folded.size() != key.size()) return false;
  for (size_t at = 0; at < key.size(); at += 8) {
    if (Word(folded, at) != FoldWord(Word(key, at))) return false;
  }
  return true;
}

}  // namespace

// Per object being decoded: which received key each field took.
class FieldDecoders::KeyChoice {
 public:
  explicit KeyChoice(size_t fields) {
    if (fields > kOnStack) {
      large_.assign(fields, KeyMatch::kNone);
      matches_ = large_.data();
    }
  }
  KeyChoice(const KeyChoice&) = delete;
  KeyChoice& operator=(const KeyChoice&) = delete;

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

  // One per field. An object is decoded for every record read, so the matches of a record of
  // up to kOnStack fields (all of the wire's) are kept on the stack, not allocated.
  static constexpr size_t kOnStack = 64;
  std::array<KeyMatch, kOnStack> small_{};
  std::vector<KeyMatch> large_;
  KeyMatch* matches_ = small_.data();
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
  slots_.assign(size, Slot{kEmptySlot, kEmptySlot});
  for (size_t first = 0, end = 0; first < by_folded_key_.size(); first = end) {
    while (end < by_folded_key_.size() && by_folded_key_[end].key == by_folded_key_[first].key) {
      ++end;
    }
    size_t slot = FoldedHash(by_folded_key_[first].key) & mask_;
    while (slots_[slot].first != kEmptySlot) slot = (slot + 1) & mask_;
    slots_[slot] = Slot{static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
  }
}

template <class Fn>
void FieldDecoders::ForEachMatch(std::string_view key, Fn&& fn) const {
  for (size_t slot = FoldedHash(key) & mask_; slots_[slot].first != kEmptySlot;
       slot = (slot + 1) & mask_) {
    const Slot& found = slots_[slot];
    if (!EqualsFolded(by_folded_key_[found.first].key, key)) continue;
    for (size_t i = found.first; i < found.end; ++i) {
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
