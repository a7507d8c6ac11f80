// internal/spire/server_messages.hpp
//
// The SPIRE server API messages the module sends and reads, as plain structs, and their
// protocol-buffers encoding (the fields of internal/spire/proto, which stay the reference for
// the numbers). Decoding skips fields it does not know, as protocol buffers allow; a malformed
// message is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace kestovan::spire {

struct SpiffeId {
  std::string trust_domain;
  std::string path;  // starts with "/"
};

struct Selector {
  std::string type;
  std::string value;
};

struct Entry {
  std::string id;
  SpiffeId spiffe_id;
  SpiffeId parent_id;
  std::vector<Selector> selectors;
};

struct Status {
  int32_t code = 0;
  std::string message;
};

struct Bundle {
  std::string trust_domain;
  std::vector<std::string> x509_authorities;  // DER
};

// One result of a batch creation, and of a batch deletion.
struct CreatedEntry {
  Status status;
  Entry entry;
};
struct DeletedEntry {
  Status status;
  std::string id;
};

struct EntryPage {
  std::vector<Entry> entries;
  std::string next_page_token;  // empty on the last page
};

std::string EncodeEntry(const Entry& entry);
Result<Entry> DecodeEntry(std::string_view bytes);

std::string EncodeListEntriesRequest(const std::optional<SpiffeId>& by_spiffe_id,
                                     const std::string& page_token);
Result<EntryPage> DecodeListEntriesResponse(std::string_view bytes);
std::string EncodeBatchCreateEntryRequest(const std::vector<Entry>& entries);
Result<std::vector<CreatedEntry>> DecodeBatchCreateEntryResponse(std::string_view bytes);
std::string EncodeBatchDeleteEntryRequest(const std::vector<std::string>& ids);
Result<std::vector<DeletedEntry>> DecodeBatchDeleteEntryResponse(std::string_view bytes);
Result<Bundle> DecodeBundle(std::string_view bytes);

}  // namespace kestovan::spire
