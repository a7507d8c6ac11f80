/*
 * Holds the parts of the structure hash that do not depend on a record's type: choosing a field's
 * key, building the tree of ignored paths, encoding JSON values and hashing the finished bytes.
 * Encoder appends canonical CBOR to out_, while spans_ serves as a stack of element positions
 * shared by nested lists. Lists are sorted by their encoded bytes, so two lists with the same
 * elements in different order hash alike.
 */
#include "internal/utils/structhash/struct_hash.hpp"

#include <xxhash.h>

#include <algorithm>

namespace kestovan::structhash {

// Takes the part before the first comma: "name,omitempty" gives "name", while ",omitempty" and "-"
// both give the declared name.
std::string_view FieldKey(std::string_view json, std::string_view declared) {
  const std::string_view key = json.substr(0, json.find(','));
  return key.empty() || key == "-" ? declared : key;
}

// children_ and ignored_ grow together, and a node is an index into both. The paths
// "links.replicas" and "count" give root 0, links 1, replicas 2 and count 3, with only 2 and 3
// marked, so links itself is still hashed.
IgnorePaths::IgnorePaths(const std::vector<std::string>& paths) : children_(1), ignored_{false} {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    size_t node = kRoot;
    for (size_t begin = 0;;) {
      const size_t dot = path.find('.', begin);
      const std::string_view segment =
          std::string_view(path).substr(begin, dot == std::string::npos ? dot : dot - begin);
      const auto& below = children_[node];
      const auto edge = std::find_if(below.begin(), below.end(),
                                     [&](const Edge& e) { return e.segment == segment; });
      const bool known = edge != below.end();
      // Taken before the vectors grow: emplace_back on children_ may invalidate below and edge.
      const size_t child = known ? static_cast<size_t>(edge->child) : ignored_.size();
      if (!known) {
        children_[node].push_back({segment, static_cast<int>(child)});
        children_.emplace_back();
        ignored_.push_back(false);
      }
      node = child;
      if (dot == std::string::npos) break;
      begin = dot + 1;
    }
    ignored_[node] = true;
  }
  // Edges refer to children by index, so sorting them leaves the tree intact.
  for (std::vector<Edge>& below : children_) {
    std::sort(below.begin(), below.end(), [](const Edge& a, const Edge& b) {
      return cbor::CanonicalKeyLess(a.segment, b.segment);
    });
  }
}

// Reorders the elements written since start, using the spans from first_span on, whose offsets are
// relative to start. For the JSON list [2, 1] the bytes f9 40 00 f9 3c 00 have spans {0,3} and
// {3,3}; sorting swaps the spans, and the output becomes f9 3c 00 f9 40 00.
void Encoder::SortElements(size_t start, size_t first_span) {
  const auto first = spans_.begin() + static_cast<std::ptrdiff_t>(first_span);
  if (spans_.end() - first >= 2) {
    const std::string_view written = std::string_view(out_).substr(start);
    const auto bytes = [&](const Span& span) { return written.substr(span.offset, span.size); };
    // Byte by byte, a proper prefix first: exactly std::string_view's order.
    std::sort(first, spans_.end(),
              [&](const Span& a, const Span& b) { return bytes(a) < bytes(b); });
    // The copy must precede the resize, since the elements are put back from it over their old
    // place.
    scratch_.assign(written);
    out_.resize(start);
    for (auto span = first; span != spans_.end(); ++span) {
      out_.append(scratch_, span->offset, span->size);
    }
  }
  // Also done for short lists, so that an enclosing list finds only its own spans on top.
  spans_.erase(first, spans_.end());
}

void Encoder::EncodeJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      cbor::WriteBool(out_, value.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers are written as doubles, so 3 and 3.0 encode alike; beyond 2^53 neighbouring
      // integers can share one encoding.
      cbor::WriteDouble(out_, static_cast<double>(value.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      cbor::WriteDouble(out_, static_cast<double>(value.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      cbor::WriteDouble(out_, value.get<double>());
      return;
    case nlohmann::json::value_t::string:
      cbor::WriteText(out_, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      cbor::WriteHead(out_, cbor::kArray, value.size());
      // Measured after the head, which must stay in front when the elements move.
      const size_t start = out_.size();
      const size_t first_span = spans_.size();
      for (const auto& element : value) {
        const size_t offset = out_.size();
        EncodeJson(element);
        spans_.push_back({offset - start, out_.size() - offset});
      }
      SortElements(start, first_span);
      return;
    }
    case nlohmann::json::value_t::object: {
      std::vector<const nlohmann::json::object_t::value_type*> entries;
      entries.reserve(value.size());
      for (const auto& entry : value.get_ref<const nlohmann::json::object_t&>()) {
        entries.push_back(&entry);
      }
      // Sorts pointers, so no value is copied. The object's own order may differ: plain string
      // order puts "aa" before "b", the canonical one after it.
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return cbor::CanonicalKeyLess(a->first, b->first);
      });
      cbor::WriteHead(out_, cbor::kMap, entries.size());
      for (const auto* entry : entries) {
        cbor::WriteText(out_, entry->first);
        EncodeJson(entry->second);
      }
      return;
    }
    default:  // null; binary and discarded values never come out of a parsed document
      cbor::WriteNull(out_);
      return;
  }
}

// The seed is part of the result: another value would change every hash.
uint64_t HashBytes(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

}  // namespace kestovan::structhash
