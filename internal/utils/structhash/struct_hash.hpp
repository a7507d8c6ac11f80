// internal/utils/structhash/struct_hash.hpp
//
// GetStructHash: a 64-bit content hash of a record that does not depend on the order of its
// lists and maps, with chosen field paths left out. The container engine keeps it per
// container to decide on re-creation (in hash files that outlive the process), and health
// checks and backup schedules are keyed by it: the same record must give the same number in
// every version, so every conversion rule below is part of that file format.
//
// The value is written as canonical CBOR (cbor.hpp) of the generic tree the rules below make
// of it (null, booleans, 64-bit integers, doubles, texts, lists, maps keyed by text), and the
// bytes are hashed with XXH64, seed 0. The CBOR is written straight from the value; no tree is
// built.
//
// Conversion rules:
//   - Records (reflect::Record) become maps with one entry per field, keyed by the field's JSON
//     key up to its first "," or, when that is empty or "-", by its declared name. Every field
//     takes part whatever its value; two fields with the same key keep the later one. The
//     fields of an embedded record (reflect::kEmbedded) are fields of the record embedding it.
//   - Booleans, signed and unsigned integers stay what they are; float and double become
//     doubles (a float is widened exactly, so 0.1f is not 0.1); text stays text.
//   - Lists (and fixed-size arrays) are sorted by the canonical encoding of their elements (a
//     proper prefix first); an absent or empty list is the empty list.
//   - Maps keep their keys (integer keys in decimal); an absent map is null, a present empty
//     map the empty map.
//   - An empty optional or null pointer is null; a set one is followed.
//   - Points in time (Time) are the empty map, whether set or not (see EncodeValue).
//   - Free-form JSON values: objects as maps, arrays as (sorted) lists, every number as a
//     double, texts, booleans and null.
//   - Ignore paths name fields by their keys joined with "."; list elements and map entries add
//     nothing to a path ("links.replicas" is the replicas of every link). An ignored field
//     leaves no entry at all.
//
// Thread-safe: each call writes into its own buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/reflect/record.hpp"
#include "internal/utils/structhash/cbor.hpp"

namespace kestovan::structhash {

// The key a record field is hashed under.
std::string_view FieldKey(std::string_view json, std::string_view declared);

// The ignore paths as a tree of path segments. Nodes are numbers; kNothing stands for a path
// under which nothing is ignored. Refers to the path texts it was built from.
class IgnorePaths {
 public:
  static constexpr int kNothing = -1;
  static constexpr int kRoot = 0;

  // A segment below a node and the node it leads to.
  struct Edge {
    std::string_view segment;
    int child;
  };

  // Empty paths are skipped.
  explicit IgnorePaths(const std::vector<std::string>& paths);

  // The segments below `node` in canonical key order (cbor::CanonicalKeyLess), the order of a
  // record's entries; none below kNothing.
  std::span<const Edge> Children(int node) const {
    if (node == kNothing) return {};
    return children_[static_cast<size_t>(node)];
  }
  // Whether the path of `node` is itself ignored.
  bool Ignored(int node) const { return node != kNothing && ignored_[node]; }
  // The root, or kNothing when there are no paths at all.
  int Root() const { return ignored_.size() > 1 ? kRoot : kNothing; }

 private:
  std::vector<std::vector<Edge>> children_;  // by node
  std::vector<char> ignored_;                // by node
};

namespace internal {

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
inline constexpr bool kUnsupported = false;

}  // namespace internal

// Writes the canonical encoding of values into one buffer.
class Encoder {
 public:
  explicit Encoder(const IgnorePaths& ignore) : ignore_(ignore) {}

  // Appends the encoding of `value`, whose path has the ignore node `node`.
  template <class T>
  void EncodeValue(const T& value, int node);

  std::string TakeBytes() { return std::move(out_); }

 private:
  template <class L>
  void EncodeList(const L& list, int node);
  template <class M>
  void EncodeMap(const M& map, int node);
  template <class R>
  void EncodeRecord(const R& record, int node);
  void EncodeJson(const nlohmann::json& value);
  // Calls fn(entry, child) for each of a record's `entries` whose path is not ignored, with the
  // ignore node of that path. The entries and the children of `node` are both in canonical
  // key order, so one walk pairs them.
  template <class Entries, class Fn>
  void ForEachKeptEntry(const Entries& entries, int node, Fn&& fn) const;

  // Lists: the encodings of the elements are written one after the other from `start`, their
  // spans recorded from `first_span` on; SortElements puts them in canonical order.
  struct Span {
    size_t offset;
    size_t size;
  };
  void SortElements(size_t start, size_t first_span);

  // A map key as text: a view of a text key, the decimal form of an integer key.
  template <class K>
  static auto KeyText(const K& key) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return std::string_view(key);
    } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
      return std::to_string(key);
    } else {
      static_assert(internal::kUnsupported<K>, "map key kind not supported by the structure hash");
    }
  }

  const IgnorePaths& ignore_;
  std::string out_;
  std::vector<Span> spans_;  // of the lists being written, innermost last
  std::string scratch_;      // for sorting list elements
};

// The fields of a record in the order their entries are written: deduplicated by key (the
// later field wins) and sorted canonically. Built once per type.
template <class R>
class RecordEntries {
 public:
  using EncodeFn = void (*)(Encoder&, const R&, int node);
  struct Entry {
    std::string_view key;
    std::string encoded_key;  // the key's canonical encoding, written as it stands
    EncodeFn encode;
  };

  static const std::vector<Entry>& Get() {
    static const std::vector<Entry> entries = Build();
    return entries;
  }

 private:
  template <size_t I>
  static void EncodeField(Encoder& encoder, const R& record, int node) {
    constexpr auto field = std::get<I>(reflect::FlatFields<R>());
    encoder.EncodeValue(field.Get(record), node);
  }

  static std::vector<Entry> Build() {
    constexpr size_t kSize = std::tuple_size_v<decltype(reflect::FlatFields<R>())>;
    std::vector<Entry> declared;
    [&]<size_t... I>(std::index_sequence<I...>) {
      declared = {Entry{FieldKey(std::get<I>(reflect::FlatFields<R>()).json,
                                 std::get<I>(reflect::FlatFields<R>()).name),
                        {},
                        &EncodeField<I>}...};
    }
    (std::make_index_sequence<kSize>{});
    for (Entry& entry : declared) cbor::WriteText(entry.encoded_key, entry.key);
    std::vector<Entry> entries;
    for (size_t i = 0; i < declared.size(); ++i) {
      const bool overridden =
          std::any_of(declared.begin() + static_cast<std::ptrdiff_t>(i) + 1, declared.end(),
                      [&](const Entry& later) { return later.key == declared[i].key; });
      if (!overridden) entries.push_back(declared[i]);
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return cbor::CanonicalKeyLess(a.key, b.key); });
    return entries;
  }
};

template <class T>
void Encoder::EncodeValue(const T& value, int node) {
  if constexpr (std::is_same_v<T, Time>) {
    // A point in time hashes as a record without fields, the empty map (0xa0), whether set or
    // not: a cron reschedule (nextRunAt) or a secret refresh (lastRefreshSecret) alone must
    // never re-create a container. This is part of the hash-file format; changing it changes
    // the hash of every service.
    cbor::WriteHead(out_, cbor::kMap, 0);
  } else if constexpr (std::is_same_v<T, bool>) {
    cbor::WriteBool(out_, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    cbor::WriteSigned(out_, value);
  } else if constexpr (std::is_integral_v<T>) {
    cbor::WriteUnsigned(out_, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    cbor::WriteDouble(out_, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    cbor::WriteText(out_, value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    EncodeJson(value);
  } else if constexpr (reflect::IsOptional<T>::value) {
    if (value.has_value()) {
      EncodeValue(*value, node);
    } else if constexpr (reflect::IsVector<typename T::value_type>::value) {
      // An absent list is the empty list like an empty one; anything else absent is null.
      cbor::WriteHead(out_, cbor::kArray, 0);
    } else {
      cbor::WriteNull(out_);
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      cbor::WriteNull(out_);
    } else {
      EncodeValue(*value, node);
    }
  } else if constexpr (reflect::IsVector<T>::value || internal::IsStdArray<T>::value) {
    EncodeList(value, node);
  } else if constexpr (reflect::IsMap<T>::value) {
    EncodeMap(value, node);
  } else if constexpr (reflect::Record<T>) {
    EncodeRecord(value, node);
  } else {
    static_assert(internal::kUnsupported<T>, "value kind not supported by the structure hash");
  }
}

template <class L>
void Encoder::EncodeList(const L& list, int node) {
  cbor::WriteHead(out_, cbor::kArray, list.size());
  const size_t start = out_.size();
  const size_t first_span = spans_.size();
  // The element type is named so that std::vector<bool> references encode as booleans.
  for (const auto& element : list) {
    const size_t offset = out_.size();
    EncodeValue<typename L::value_type>(element, node);
    spans_.push_back({offset - start, out_.size() - offset});
  }
  SortElements(start, first_span);
}

template <class M>
void Encoder::EncodeMap(const M& map, int node) {
  using Key = decltype(KeyText(std::declval<const typename M::key_type&>()));
  std::vector<std::pair<Key, const typename M::mapped_type*>> entries;
  entries.reserve(map.size());
  for (const auto& [key, element] : map) entries.emplace_back(KeyText(key), &element);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return cbor::CanonicalKeyLess(a.first, b.first); });
  cbor::WriteHead(out_, cbor::kMap, entries.size());
  for (const auto& [key, element] : entries) {
    cbor::WriteText(out_, key);
    EncodeValue(*element, node);
  }
}

template <class Entries, class Fn>
void Encoder::ForEachKeptEntry(const Entries& entries, int node, Fn&& fn) const {
  const std::span<const IgnorePaths::Edge> children = ignore_.Children(node);
  auto next = children.begin();
  for (const auto& entry : entries) {
    while (next != children.end() && cbor::CanonicalKeyLess(next->segment, entry.key)) ++next;
    const int child =
        next != children.end() && next->segment == entry.key ? next->child : IgnorePaths::kNothing;
    if (!ignore_.Ignored(child)) fn(entry, child);
  }
}

template <class R>
void Encoder::EncodeRecord(const R& record, int node) {
  const auto& entries = RecordEntries<R>::Get();
  size_t kept = entries.size();
  if (node != IgnorePaths::kNothing) {
    kept = 0;
    ForEachKeptEntry(entries, node, [&](const auto&, int) { ++kept; });
  }
  cbor::WriteHead(out_, cbor::kMap, kept);
  ForEachKeptEntry(entries, node, [&](const auto& entry, int child) {
    out_.append(entry.encoded_key);
    entry.encode(*this, record, child);
  });
}

// The canonical bytes of `value` (a record, or a pointer or optional holding one) with the
// fields at `ignorePaths` left out, as GetStructHash hashes them.
template <class T>
std::string EncodeStructure(const T& value, const std::vector<std::string>& ignorePaths = {}) {
  const IgnorePaths ignore(ignorePaths);
  Encoder encoder(ignore);
  encoder.EncodeValue(value, ignore.Root());
  return encoder.TakeBytes();
}

// XXH64 (seed 0) of `bytes`.
uint64_t HashBytes(std::string_view bytes);

// The structure hash of `value` (a record, or a pointer or optional holding one) with the
// fields at `ignorePaths` left out; empty paths are skipped. The error is kept for callers'
// sake: with the kinds above the encoding cannot fail.
template <class T>
Result<uint64_t> GetStructHash(const T& value, const std::vector<std::string>& ignorePaths = {}) {
  return HashBytes(EncodeStructure(value, ignorePaths));
}

}  // namespace kestovan::structhash
