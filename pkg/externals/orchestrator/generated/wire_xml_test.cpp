/*
 * Runs DecodeXml on small literal bodies and checks the resulting records or the failure. The
 * cases go from how elements are matched to fields, through nested records and lists, to the text
 * forms each scalar type takes or refuses, and end with document type declarations. Each test
 * builds its own input and shares nothing with the others, so they can run in any order.
 * Successful decodes are mostly asserted before their fields are read, so a failure shows its
 * message first.
 */
#include "pkg/externals/orchestrator/generated/wire_xml.hpp"

#include <gtest/gtest.h>

#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::openapi {
namespace {

TEST(WireXmlTest, ElementsNamedLikeTheFields) {
  auto r = DecodeXml<StartBackupResponse>(
      R"(<?xml version="1.0"?><StartBackupResponse><BackupHistoryUuid>h-1</BackupHistoryUuid>)"
      R"(</StartBackupResponse>)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->BackupHistoryUuid, "h-1");

  // The JSON key (another letter case) is taken when no element has the declared name.
  auto camel = DecodeXml<StartRestoreResponse>(
      "<answer><ok> true </ok><archiveName>a.tar</archiveName><Unknown>x</Unknown></answer>");
  // The root is called "answer" and still decodes, because its name is not compared with the
  // record's. The blanks around "true" are trimmed before the boolean is matched.
  ASSERT_TRUE(camel.has_value()) << camel.error().message();
  EXPECT_TRUE(camel->Ok);
  EXPECT_EQ(camel->ArchiveName, "a.tar");

  // Folded spellings stand on both sides of the exact one, so neither a first-wins nor a last-wins
  // rule could give "exact" by chance.
  auto exact = DecodeXml<StartBackupResponse>(
      "<r><backupHistoryUuid>folded</backupHistoryUuid><BackupHistoryUuid>exact</BackupHistoryUuid>"
      "<BACKUPHISTORYUUID>folded</BACKUPHISTORYUUID></r>");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->BackupHistoryUuid, "exact");
}

// The line breaks and indentation between elements reach the decoder as text nodes; NameMatches
// skips them because they are not elements.
TEST(WireXmlTest, NestedRecordsListsAndFreeFormFields) {
  auto r = DecodeXml<ListPersistentSharedVolumesResponse>(R"(
    <ListPersistentSharedVolumesResponse>
      <InstancePoolUuid>pool-1</InstancePoolUuid>
      <PersistentSharedVolumes id="ignored">
        <Uuid>v1</Uuid><Name>data</Name>
        <BackupConfiguration>
          <S3BucketName><![CDATA[bucket&1]]></S3BucketName>
          <BackupRetentionDays>0.5</BackupRetentionDays>
          <EncryptedValues><k>v</k></EncryptedValues>
        </BackupConfiguration>
      </PersistentSharedVolumes>
      <PersistentSharedVolumes><Uuid>v2</Uuid><Name>logs &amp; more</Name></PersistentSharedVolumes>
    </ListPersistentSharedVolumesResponse>)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->InstancePoolUuid, "pool-1");
  ASSERT_EQ(r->PersistentSharedVolumes.size(), 2u);
  const auto& first = r->PersistentSharedVolumes[0];
  EXPECT_EQ(first.Uuid, "v1");
  // Inside CDATA the ampersand is plain text, whereas the second volume's name needs `&amp;` to
  // give the same character.
  EXPECT_EQ(first.BackupConfiguration.S3BucketName, "bucket&1");
  EXPECT_EQ(first.BackupConfiguration.BackupRetentionDays, 0.5f);
  // The element matches its field, but DecodeNode returns before reading an optional, so the field
  // stays unset without failing the record.
  EXPECT_FALSE(first.BackupConfiguration.EncryptedValues.has_value());
  EXPECT_EQ(r->PersistentSharedVolumes[1].Name, "logs & more");

  auto uuids = DecodeXml<ListInstanceForceBackupResponse>(
      "<r><BackupUuids>a</BackupUuids><BackupUuids>b</BackupUuids></r>");
  ASSERT_TRUE(uuids.has_value());
  EXPECT_EQ(uuids->BackupUuids, (StrList{"a", "b"}));

  // A list body has no wrapper element: the root itself is decoded as the single entry, hence a
  // size of 1.
  auto list = DecodeXml<std::vector<ServiceRestoreForce>>(
      "<ServiceRestoreForce><Uuid>u</Uuid><CreatedAt>2024-05-01T10:00:00Z</CreatedAt>"
      "<DisplayedInfo><x>1</x></DisplayedInfo></ServiceRestoreForce>");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Uuid, "u");
  // 2024-05-01 begins at 1714521600 in Unix seconds; ten hours add 36000.
  EXPECT_EQ((*list)[0].CreatedAt, Time::FromUnix(1714557600));
  EXPECT_TRUE((*list)[0].DisplayedInfo.is_null());
}

TEST(WireXmlTest, ValuesOfTheWrongKindFail) {
  struct Case {
    std::string body;
    // Searched for as a part of the message, so a case may give the whole text with its field path
    // or only the end of it.
    std::string error;  // "" when the decode must succeed
  };
  const Case cases[] = {
      {"<r><ExpiresAt> 17 </ExpiresAt></r>", ""},
      {"<r><ExpiresAt></ExpiresAt></r>", ""},
      {"<r><ExpiresAt>+17</ExpiresAt></r>", ""},
      {"<r><ExpiresAt>5.0</ExpiresAt></r>",
       "xml: cannot decode X509Certificate.ExpiresAt: cannot decode the text as int64"},
      {"<r><ExpiresAt>99999999999999999999</ExpiresAt></r>", "number out of range for int64"},
      {"<r><Domain> keep blanks </Domain></r>", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeXml<X509Certificate>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  EXPECT_EQ(DecodeXml<X509Certificate>("<r><Domain> keep blanks </Domain></r>")->Domain,
            " keep blanks ");
  EXPECT_FALSE(DecodeXml<StartRestoreResponse>("<r><Ok>yes</Ok></r>").has_value());
  // 1e39 fits a double, so parsing succeeds and the failure comes from the later narrowing to 32
  // bits, whose largest value is about 3.4e38.
  EXPECT_FALSE(DecodeXml<DoneBackupRequest>("<r><BackupSizeBytes>1e39</BackupSizeBytes></r>"));
  EXPECT_FALSE(DecodeXml<DoneBackupRequest>("<r><BackupSizeBytes>12abc</BackupSizeBytes></r>"));
  // Between 2^26 and 2^27 neighbouring 32-bit floats are 8 apart, so 123456789 rounds to
  // 123456792, the nearest multiple of 8.
  EXPECT_EQ(DecodeXml<DoneBackupRequest>("<r><BackupSizeBytes>123456789</BackupSizeBytes></r>")
                ->BackupSizeBytes,
            123456792.0f);
  EXPECT_FALSE(DecodeXml<ServiceRestoreForce>("<r><CreatedAt></CreatedAt></r>").has_value());
  // The root is never closed, so Load fails before any field is decoded, although the Uuid element
  // is complete.
  EXPECT_FALSE(DecodeXml<ServiceRestoreForce>("<r><Uuid>u</Uuid>").has_value());
  EXPECT_FALSE(DecodeXml<ServiceRestoreForce>("").has_value());
}

TEST(WireXmlTest, DocumentTypeEntitiesAreNeverExpanded) {
  auto r = DecodeXml<StartBackupResponse>(
      R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "boom">]>)"
      "<r><BackupHistoryUuid>&x;&y;</BackupHistoryUuid></r>");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Neither the external nor the internal entity is known to the parser, which leaves unknown
  // references as typed. The decode therefore succeeds with the literal text rather than failing.
  EXPECT_EQ(r->BackupHistoryUuid, "&x;&y;");
}

}  // namespace
}  // namespace kestovan::openapi
