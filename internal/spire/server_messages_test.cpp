// Our encoding of the server API messages against the one generated from internal/spire/proto.
#include "internal/spire/server_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/spire/proto/bundle.pb.h"
#include "internal/spire/proto/entry.pb.h"
#include "internal/spire/proto/types.pb.h"
#include "internal/utils/grpcclient/protobuf_wire.hpp"

namespace kestovan::spire {
namespace {

namespace generated = ::spire::api::types;
namespace entryv1 = ::spire::api::server::entry::v1;

// Compares one entry field by field. `what` names the sample in every failure text, since the same
// helper runs over several samples and a bare mismatch would not say which one broke.
void ExpectSame(const Entry& ours, const generated::Entry& theirs, const std::string& what) {
  EXPECT_EQ(ours.id, theirs.id()) << what;
  EXPECT_EQ(ours.spiffe_id.trust_domain, theirs.spiffe_id().trust_domain()) << what;
  EXPECT_EQ(ours.spiffe_id.path, theirs.spiffe_id().path()) << what;
  EXPECT_EQ(ours.parent_id.trust_domain, theirs.parent_id().trust_domain()) << what;
  EXPECT_EQ(ours.parent_id.path, theirs.parent_id().path()) << what;
  // The counts are asserted, not just expected: a mismatch leaves this helper before the loop,
  // whose index must exist on both sides. The calling test itself goes on.
  ASSERT_EQ(ours.selectors.size(), static_cast<size_t>(theirs.selectors_size())) << what;
  for (size_t i = 0; i < ours.selectors.size(); ++i) {
    EXPECT_EQ(ours.selectors[i].type, theirs.selectors(static_cast<int>(i)).type()) << what;
    EXPECT_EQ(ours.selectors[i].value, theirs.selectors(static_cast<int>(i)).value()) << what;
  }
}

// Other tests take the "full" entry by position, as SampleEntries()[1], so new samples belong at
// the end. The 300-byte value is there for its length prefix: a varint byte carries 7 bits, so any
// length above 127 takes more than one byte, and 300 takes two.
std::vector<std::pair<std::string, Entry>> SampleEntries() {
  return {
      {"empty", Entry{}},
      {"full", Entry{"entry-1",
                     {"example.org", "/env/web"},
                     {"example.org", "/spire/agent/http_challenge/10.0.0.1"},
                     {{"docker", "label:io.kestovan.service-uuid:s1"},
                      {"docker", "label:io.kestovan.side-task-name:envoy-proxy"}}}},
      {"a selector of empty texts and a long value",
       Entry{"", {"", "/x"}, {"d", ""}, {{"", ""}, {"docker", std::string(300, 'v')}}}},
  };
}

// Checks each direction on its own: the generated parser reads our bytes, then DecodeEntry reads
// the generated serializer's bytes. A plain round trip through our own code would pass even if
// encoder and decoder shared the same wrong field number.
TEST(ServerMessagesTest, EntriesReadTheSameBothWays) {
  for (const auto& [what, entry] : SampleEntries()) {
    generated::Entry parsed;
    ASSERT_TRUE(parsed.ParseFromString(EncodeEntry(entry))) << what;
    ExpectSame(entry, parsed, what);
    auto decoded = DecodeEntry(parsed.SerializeAsString());
    ASSERT_TRUE(decoded) << what << ": " << decoded.error().message();
    ExpectSame(*decoded, parsed, what);
  }
}

TEST(ServerMessagesTest, UnknownFieldsAreSkippedAndMalformedMessagesRefused) {
  const Entry entry = SampleEntries()[1].second;
  grpcclient::ProtoWriter later_fields;
  later_fields.Int32(9, 7);
  later_fields.String(10, "added later");
  // In an entry, field 1 is the id, a string. Here it comes again as a varint after the real one,
  // and the decoder must skip it, leaving the id "entry-1" and not failing.
  later_fields.Int32(1, 5);  // a known number with another wire type
  auto decoded = DecodeEntry(EncodeEntry(entry) + later_fields.bytes());
  ASSERT_TRUE(decoded) << decoded.error().message();
  generated::Entry parsed;
  ASSERT_TRUE(parsed.ParseFromString(EncodeEntry(entry)));
  ExpectSame(*decoded, parsed, "with unknown fields");

  const std::string encoded = EncodeEntry(entry);
  // Every field of an entry is length-delimited, so dropping the last 3 bytes leaves the final
  // field announcing more bytes than remain. That must be an error and not an entry with a
  // shortened value.
  EXPECT_FALSE(DecodeEntry(encoded.substr(0, encoded.size() - 3)));
  // A nested message cut short inside its own bytes.
  EXPECT_FALSE(DecodeEntry(std::string("\x12\x02\x0a\x05", 4)));
}

TEST(ServerMessagesTest, RequestsAreWhatTheGeneratedServerReads) {
  entryv1::ListEntriesRequest list;
  ASSERT_TRUE(
      list.ParseFromString(EncodeListEntriesRequest(SpiffeId{"example.org", "/web"}, "page-2")));
  EXPECT_EQ(list.filter().by_spiffe_id().trust_domain(), "example.org");
  EXPECT_EQ(list.filter().by_spiffe_id().path(), "/web");
  EXPECT_EQ(list.page_token(), "page-2");
  // ParseFromString clears the message first, so nothing of the earlier filter or page token can
  // remain in `list`.
  ASSERT_TRUE(list.ParseFromString(EncodeListEntriesRequest(std::nullopt, "")));
  // Without an id the filter must be left out altogether. An empty filter message would still
  // count as present, and has_filter() would return true.
  EXPECT_FALSE(list.has_filter());
  EXPECT_EQ(list.page_token(), "");

  entryv1::BatchCreateEntryRequest create;
  ASSERT_TRUE(create.ParseFromString(EncodeBatchCreateEntryRequest({SampleEntries()[1].second})));
  ASSERT_EQ(create.entries_size(), 1);
  ExpectSame(SampleEntries()[1].second, create.entries(0), "created");

  entryv1::BatchDeleteEntryRequest remove;
  // The empty id in the middle must be written too. A single string field may be dropped when
  // empty, but dropping an element of a repeated field would shift the ones after it, and
  // "entry-3" would become the second id.
  ASSERT_TRUE(remove.ParseFromString(EncodeBatchDeleteEntryRequest({"entry-1", "", "entry-3"})));
  EXPECT_EQ(std::vector<std::string>(remove.ids().begin(), remove.ids().end()),
            (std::vector<std::string>{"entry-1", "", "entry-3"}));
}

TEST(ServerMessagesTest, AnswersOfTheGeneratedServerAreRead) {
  entryv1::ListEntriesResponse page;
  page.add_entries()->set_id("entry-1");
  // The second entry has a path but no id, so the decoder must start each entry from defaults and
  // not carry over "entry-1".
  page.add_entries()->mutable_spiffe_id()->set_path("/web");
  page.set_next_page_token("next");
  auto entries = DecodeListEntriesResponse(page.SerializeAsString());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->entries.size(), 2u);
  EXPECT_EQ(entries->entries[0].id, "entry-1");
  EXPECT_EQ(entries->entries[1].spiffe_id.path, "/web");
  EXPECT_EQ(entries->next_page_token, "next");

  entryv1::BatchCreateEntryResponse created;
  auto* refused = created.add_results();
  refused->mutable_status()->set_code(6);
  refused->mutable_status()->set_message("already exists");
  // This result has no status message at all. It must read as code 0, the default in Status, which
  // is what marks a success here.
  created.add_results()->mutable_entry()->set_id("entry-2");
  auto results = DecodeBatchCreateEntryResponse(created.SerializeAsString());
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].status.code, 6);
  EXPECT_EQ((*results)[0].status.message, "already exists");
  EXPECT_EQ((*results)[1].status.code, 0);
  EXPECT_EQ((*results)[1].entry.id, "entry-2");

  entryv1::BatchDeleteEntryResponse deleted;
  auto* failed = deleted.add_results();
  // Protocol buffers send a negative int32 sign-extended to 64 bits, as a ten-byte varint. The
  // decoder has to take all ten bytes and narrow them back to -2.
  failed->mutable_status()->set_code(-2);
  failed->set_id("entry-9");
  auto removed = DecodeBatchDeleteEntryResponse(deleted.SerializeAsString());
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].status.code, -2);
  EXPECT_EQ((*removed)[0].id, "entry-9");

  generated::Bundle bundle;
  bundle.set_trust_domain("example.org");
  auto* tainted = bundle.add_x509_authorities();
  // The explicit length keeps the zero byte in the middle. Built from the literal alone, the
  // string would end after its first byte.
  tainted->set_asn1(std::string("\x30\x00\x82", 3));
  // Our Bundle has no place for this flag. It must be skipped inside the nested message without
  // losing the certificate bytes beside it.
  tainted->set_tainted(true);
  // An authority without any bytes still takes its place as an empty string, so positions in
  // x509_authorities match those the server sent.
  bundle.add_x509_authorities();
  auto read = DecodeBundle(bundle.SerializeAsString());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->trust_domain, "example.org");
  EXPECT_EQ(read->x509_authorities, (std::vector<std::string>{std::string("\x30\x00\x82", 3), ""}));
}

}  // namespace
}  // namespace kestovan::spire
