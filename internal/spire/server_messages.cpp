/*
 * Translates between the module's structs and the protobuf bytes of the SPIRE server API, writing
 * and reading the fields by number without generated classes. Encoders build nested messages from
 * the inside out, as finished byte strings placed into the outer message. Decoders walk the fields
 * once, hand nested bytes to a further decoder and pass the first error up, so a broken inner
 * message fails the whole answer. Fields with an unknown number or an unexpected wire type are
 * skipped, which lets a server send more than is read here.
 */
#include "internal/spire/server_messages.hpp"

#include "internal/utils/grpcclient/protobuf_wire.hpp"

namespace kestovan::spire {
namespace {

using grpcclient::ForEachField;
using grpcclient::ProtoWriter;
using Field = grpcclient::ProtoReader::Field;
using WireType = grpcclient::ProtoReader::WireType;

// Strings, bytes and nested messages share this wire type; only the field number tells them apart.
bool IsBytes(const Field& field) { return field.type == WireType::kLengthDelimited; }
bool IsVarint(const Field& field) { return field.type == WireType::kVarint; }

// The counterpart of DecodeStringPair: the argument order fixes the field numbers, so swapping the
// arguments would swap trust domain and path.
std::string EncodeStringPair(std::string_view first, std::string_view second) {
  ProtoWriter out;
  out.String(1, first);
  out.String(2, second);
  return out.bytes();
}

std::string EncodeSpiffeId(const SpiffeId& id) {
  return EncodeStringPair(id.trust_domain, id.path);
}

// A message of two strings, fields 1 and 2 (a SPIFFE id, a selector).
Result<> DecodeStringPair(std::string_view bytes, std::string& first, std::string& second) {
  return ForEachField(bytes, [&](const Field& field) -> Result<> {
    if (!IsBytes(field)) return {};
    // A field that comes twice keeps its last value, and one that is absent leaves the string as
    // the caller set it, here empty.
    if (field.number == 1) first = field.bytes;
    if (field.number == 2) second = field.bytes;
    return {};
  });
}

Result<SpiffeId> DecodeSpiffeId(std::string_view bytes) {
  SpiffeId id;
  if (auto read = DecodeStringPair(bytes, id.trust_domain, id.path); !read) {
    return Fail(read.error());
  }
  return id;
}

Result<Selector> DecodeSelector(std::string_view bytes) {
  Selector selector;
  if (auto read = DecodeStringPair(bytes, selector.type, selector.value); !read) {
    return Fail(read.error());
  }
  return selector;
}

Result<Status> DecodeStatus(std::string_view bytes) {
  Status status;
  auto read = ForEachField(bytes, [&](const Field& field) -> Result<> {
    // Protobuf sends a negative int32 as a varint sign-extended to 64 bits, so the cast keeps the
    // low 32 bits: -1 arrives as 64 one bits and becomes -1 again. With no code field the status
    // keeps its default.
    if (field.number == 1 && IsVarint(field)) status.code = static_cast<int32_t>(field.varint);
    if (field.number == 2 && IsBytes(field)) status.message = field.bytes;
    return {};
  });
  if (!read) return Fail(read.error());
  return status;
}

// Decodes a nested message field into `into` through `decode`.
template <class T>
Result<> DecodeInto(T& into, Result<T> (*decode)(std::string_view), std::string_view bytes) {
  auto decoded = decode(bytes);
  if (!decoded) return Fail(decoded.error());
  // Replaces the target as a whole and only after a successful decode, so an error leaves it as it
  // was.
  into = std::move(*decoded);
  return {};
}

template <class T>
Result<> DecodeAppended(std::vector<T>& into, Result<T> (*decode)(std::string_view),
                        std::string_view bytes) {
  // The element is added before it is decoded, so a failure leaves a default one at the end. The
  // callers return the error and drop the whole vector.
  return DecodeInto(into.emplace_back(), decode, bytes);
}

// A batch response: the results (field 1), each a status (field 1) and a second field read by
// `decode_second`.
template <class T>
Result<std::vector<T>> DecodeResults(std::string_view bytes,
                                     Result<> (*decode_second)(T&, std::string_view)) {
  std::vector<T> results;
  auto read = ForEachField(bytes, [&](const Field& result_field) -> Result<> {
    if (result_field.number != 1 || !IsBytes(result_field)) return {};
    // Added before its fields are read, so an empty result message still counts as one result. The
    // reference stays valid because the inner loop adds nothing to the vector.
    T& result = results.emplace_back();
    return ForEachField(result_field.bytes, [&](const Field& field) -> Result<> {
      if (!IsBytes(field)) return {};
      if (field.number == 1) return DecodeInto(result.status, &DecodeStatus, field.bytes);
      if (field.number == 2) return decode_second(result, field.bytes);
      return {};
    });
  });
  if (!read) return Fail(read.error());
  return results;
}

}  // namespace

std::string EncodeEntry(const Entry& entry) {
  ProtoWriter out;
  out.String(1, entry.id);
  out.Message(2, EncodeSpiffeId(entry.spiffe_id));
  out.Message(3, EncodeSpiffeId(entry.parent_id));
  // A repeated message field is written as one field 4 per selector, in the vector's order.
  for (const Selector& selector : entry.selectors) {
    out.Message(4, EncodeStringPair(selector.type, selector.value));
  }
  return out.bytes();
}

// Reads the numbers EncodeEntry writes; the two have to change together.
Result<Entry> DecodeEntry(std::string_view bytes) {
  Entry entry;
  auto read = ForEachField(bytes, [&](const Field& field) -> Result<> {
    if (!IsBytes(field)) return {};
    switch (field.number) {
      case 1:
        entry.id = field.bytes;
        return {};
      case 2:
        return DecodeInto(entry.spiffe_id, &DecodeSpiffeId, field.bytes);
      case 3:
        return DecodeInto(entry.parent_id, &DecodeSpiffeId, field.bytes);
      case 4:
        return DecodeAppended(entry.selectors, &DecodeSelector, field.bytes);
      default:
        // An entry carries further fields in the API; they are passed over, not refused.
        return {};
    }
  });
  if (!read) return Fail(read.error());
  return entry;
}

std::string EncodeListEntriesRequest(const std::optional<SpiffeId>& by_spiffe_id,
                                     const std::string& page_token) {
  ProtoWriter out;
  // Without an id the filter is left out altogether, which asks for all entries. With one, the id
  // is field 1 of the filter, itself field 1 of the request.
  if (by_spiffe_id) {
    ProtoWriter filter;
    filter.Message(1, EncodeSpiffeId(*by_spiffe_id));
    out.Message(1, filter.bytes());
  }
  // Empty for the first page, afterwards the token of the page before.
  out.String(4, page_token);
  return out.bytes();
}

Result<EntryPage> DecodeListEntriesResponse(std::string_view bytes) {
  EntryPage page;
  auto read = ForEachField(bytes, [&](const Field& field) -> Result<> {
    if (!IsBytes(field)) return {};
    if (field.number == 1) return DecodeAppended(page.entries, &DecodeEntry, field.bytes);
    // If the server sends no token this stays empty, and that ends the loop in
    // ServerApi::ListEntries.
    if (field.number == 2) page.next_page_token = field.bytes;
    return {};
  });
  if (!read) return Fail(read.error());
  return page;
}

std::string EncodeBatchCreateEntryRequest(const std::vector<Entry>& entries) {
  ProtoWriter out;
  for (const Entry& entry : entries) out.Message(1, EncodeEntry(entry));
  return out.bytes();
}

Result<std::vector<CreatedEntry>> DecodeBatchCreateEntryResponse(std::string_view bytes) {
  // The plus turns the lambda, which captures nothing, into the plain function pointer that
  // DecodeResults takes.
  return DecodeResults<CreatedEntry>(
      bytes, +[](CreatedEntry& result, std::string_view entry) {
        return DecodeInto(result.entry, &DecodeEntry, entry);
      });
}

std::string EncodeBatchDeleteEntryRequest(const std::vector<std::string>& ids) {
  ProtoWriter out;
  for (const std::string& id : ids) out.RepeatedString(1, id);
  return out.bytes();
}

Result<std::vector<DeletedEntry>> DecodeBatchDeleteEntryResponse(std::string_view bytes) {
  return DecodeResults<DeletedEntry>(
      bytes, +[](DeletedEntry& result, std::string_view id) -> Result<> {
        // Copied into the result, as the view points into the answer's bytes.
        result.id = id;
        return {};
      });
}

Result<Bundle> DecodeBundle(std::string_view bytes) {
  Bundle bundle;
  auto read = ForEachField(bytes, [&](const Field& field) -> Result<> {
    if (!IsBytes(field)) return {};
    if (field.number == 1) bundle.trust_domain = field.bytes;
    if (field.number != 2) return {};
    // One authority per field 2. The reference is used only until the next one is added, which may
    // move the strings.
    std::string& der = bundle.x509_authorities.emplace_back();
    return ForEachField(field.bytes, [&](const Field& inner) -> Result<> {
      // Only the certificate bytes are taken; an authority without them stays in the list as an
      // empty string.
      if (inner.number == 1 && IsBytes(inner)) der = inner.bytes;
      return {};
    });
  });
  if (!read) return Fail(read.error());
  return bundle;
}

}  // namespace kestovan::spire
