/*
 * Checks the JSON codec from both sides: text goes through DecodeJson into records, records go
 * through EncodeJson into text, and several tests send the output back through the decoder to
 * compare records. Small helpers flatten a result into a string, so tables of cases can compare
 * successes and failures alike. The codec header is included with its template bodies because the
 * tests also encode messages that are otherwise received and use records declared here. The tests
 * share constants and helpers but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/externals/orchestrator/generated/records.hpp"
#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"

namespace kestovan::openapi {
namespace {

// A services message as the instance stream carries it: two services, one with replicas on two
// instances, a link, ports, a health check, volumes with a git source and a backup
// configuration, plain and secret variables, a cron run and free-form outputs.
constexpr std::string_view kServicesFixture = R"({
  "jwt": "token-1",
  "services": [
    {
      "jobId": "job-42",
      "status": "IN_PROGRESS",
      "desiredState": "DEPLOYED",
      "deploymentStrategy": "ROLLING",
      "serviceUuid": "svc-uuid-1",
      "serviceId": "api",
      "environmentUuid": "env-1",
      "cronLeaseDurationMinutes": 15,
      "cpuLimit": 500,
      "memoryLimitMiB": 256.5,
      "count": 2,
      "environmentHash": 123456789,
      "createdAt": "2024-05-01T10:00:00Z",
      "nextRunAt": "0001-01-01T00:00:00Z",
      "outputs": {"url": "https://api.example", "n": 3},
      "links": [
        {
          "toServicePort": 5432, "localExposedPort": 15432, "toServiceId": "db",
          "variableHost": "DB_HOST",
          "replicas": [{"instanceUuid": "inst-2", "privateIp": "10.0.0.2", "containerId": "db-1"}]
        }
      ],
      "replicas": [
        {"instanceUuid": "inst-1", "containerId": "api-1", "status": "PENDING", "attempts": 1,
         "ports": [{"servicePort": 8080, "serviceMeshPort": 18080, "protocol": "tcp",
                    "isPublic": true, "allowedServiceIds": ["lb"]}],
         "createdAt": "2024-05-01T10:00:01.250Z"},
        {"instanceUuid": "inst-2", "containerId": "api-2", "isOutdated": true}
      ],
      "ports": [{"servicePort": 8080, "protocol": "tcp", "isPublic": true}],
      "healthChecks": [
        {"name": "http", "intervalSeconds": 10, "timeoutSeconds": 2, "initialDelaySeconds": 5,
         "retries": 3, "restartPolicy": "on-failure",
         "exec": {"exitCode": 0, "command": ["wget", "-q", "http://localhost:8080/health"]}}
      ],
      "restartPolicy": {},
      "volumes": [
        {"serviceVolumeUuid": "vol-1", "name": "data", "path": "/data", "isGit": true,
         "gitRepositorySecret": {"secretUuid": "sec-git", "encryptedValues": {},
                                 "clearCredentials": {"repository": "https://git.example/r.git"}},
         "backupConfiguration": {"s3BucketName": "b", "cronPeriod": "0 3 * * *",
                                 "backupRetentionDays": 0.5}}
      ],
      "environmentVariables": [{"uuid": "ev-1", "key": "MODE", "value": "prod"}],
      "sensitiveEnvironmentVariables": [
        {"key": "TOKEN", "secretUuid": "sec-1", "encryptedValues": {"value": "enc"},
         "lastRefreshSecret": "2024-04-30T08:00:00+02:00"}
      ],
      "cronHistory": [
        {"status": "PENDING", "instanceUuid": "inst-1", "containerId": "", "isForceRun": false,
         "startedAt": null}
      ],
      "serviceConfiguration": {"docker": {"image": "nginx", "imageVersion": "1.25",
                                          "clearCredentials": {"login": "u"}}},
      "someFutureKey": {"ignored": true}
    },
    {"jobId": "job-43", "serviceId": "worker", "links": null, "replicas": []}
  ]
})";

// Walks the fixture from top to bottom and picks values that show a distinct rule: rounding, time
// zones, null, absent and empty values, and nesting. The ASSERT lines on sizes come before the
// indexing that relies on them, since an index past the end would be undefined behaviour rather
// than a test failure.
TEST(WireJsonDecodeTest, ServicesFixture) {
  auto decoded = DecodeJson<ListServicesResponse>(kServicesFixture);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const ListServicesResponse& m = *decoded;
  EXPECT_EQ(m.Jwt, "token-1");
  ASSERT_EQ(m.Services.size(), 2u);
  const auto& s = m.Services[0];
  EXPECT_EQ(s.JobId, "job-42");
  EXPECT_EQ(s.Status, kStatusInProgress);
  EXPECT_EQ(s.DesiredState, kDeploymentStateDeployed);
  EXPECT_EQ(s.DeploymentStrategy, "ROLLING");
  EXPECT_EQ(s.CronLeaseDurationMinutes, 15);
  EXPECT_EQ(s.CpuLimit, 500.0f);
  EXPECT_EQ(s.MemoryLimitMiB, 256.5f);
  // A 32-bit float holds 24 significant bits, so between 2^26 and 2^27 neighbouring values are 8
  // apart. The sent 123456789 lies between 123456784 and 123456792 and is nearer to the latter.
  // Code that compares this hash must therefore compare floats, not the digits that were sent.
  EXPECT_EQ(s.EnvironmentHash, 123456792.0f);  // the nearest 32-bit value
  EXPECT_EQ(s.CreatedAt, Time::FromUnix(1714557600));
  // The first instant of year 1 is the zero Time, so a timestamp sent as 0001-01-01T00:00:00Z
  // means the same as one that is not set.
  EXPECT_TRUE(s.NextRunAt.IsZero());
  EXPECT_EQ(s.Outputs["url"], "https://api.example");
  ASSERT_EQ(s.Links.size(), 1u);
  EXPECT_EQ(s.Links[0].VariableHost, "DB_HOST");
  ASSERT_EQ(s.Links[0].Replicas.size(), 1u);
  EXPECT_EQ(s.Links[0].Replicas[0].PrivateIp, "10.0.0.2");
  ASSERT_EQ(s.Replicas.size(), 2u);
  EXPECT_EQ(s.Replicas[0].Ports[0].AllowedServiceIds, StrList{"lb"});
  // The fraction .250 of a second becomes 250000000 nanoseconds, held apart from the whole
  // seconds.
  EXPECT_EQ(s.Replicas[0].CreatedAt, Time::FromUnix(1714557601, 250000000));
  EXPECT_TRUE(s.Replicas[1].IsOutdated);
  EXPECT_EQ(s.HealthChecks[0].RestartPolicy, kServiceHealthCheckRestartPolicyOnFailure);
  EXPECT_EQ(s.HealthChecks[0].Exec.Command.size(), 3u);
  // The empty object leaves the nested record at its defaults, hence zero here.
  EXPECT_EQ(s.RestartPolicy.MaxRestarts, 0);
  const auto& v = s.Volumes[0];
  EXPECT_EQ(v.GitRepositorySecret.SecretUuid, "sec-git");
  // An empty object gives a map that is present but has no entries. The backup configuration below
  // omits the same key and gets no map at all.
  ASSERT_TRUE(v.GitRepositorySecret.EncryptedValues.has_value());
  EXPECT_TRUE(v.GitRepositorySecret.EncryptedValues->empty());
  EXPECT_EQ(v.GitRepositorySecret.ClearCredentials["repository"], "https://git.example/r.git");
  EXPECT_EQ(v.BackupConfiguration.BackupRetentionDays, 0.5f);
  EXPECT_FALSE(v.BackupConfiguration.EncryptedValues.has_value());
  EXPECT_EQ(s.SensitiveEnvironmentVariables[0].EncryptedValues,
            StrMap(std::map<std::string, std::string>{{"value", "enc"}}));
  // The offset is applied: 08:00 at +02:00 is 06:00 UTC, which is 1714456800.
  EXPECT_EQ(s.SensitiveEnvironmentVariables[0].LastRefreshSecret, Time::FromUnix(1714456800));
  EXPECT_EQ(s.CronHistory[0].ContainerId, "");
  EXPECT_EQ(s.ServiceConfiguration.Docker.Image, "nginx");
  // The fixture has no entry for this part of the configuration, so the record keeps its default
  // rather than failing the decode.
  EXPECT_TRUE(s.ServiceConfiguration.Microvm.Image.empty());
  EXPECT_EQ(m.Services[1].ServiceId, "worker");
  // A null list reads as an empty one, so callers can loop over it without a check.
  EXPECT_TRUE(m.Services[1].Links.empty());

  // What we write reads back to the same records.
  auto encoded = EncodeJson(m);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  auto again = DecodeJson<ListServicesResponse>(*encoded);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Equality of whole records covers the fields not checked above. It also holds for the rounded
  // hash: 123456792 may be written with fewer digits, as 123456790, and that text still rounds
  // back to the same float.
  EXPECT_EQ(*again, m);
}

// A missing list is no error, and the other fields of the message are still filled.
TEST(WireJsonDecodeTest, MessageWithoutServicesStillCarriesItsToken) {
  auto m = DecodeJson<ListServicesResponse>(R"({"jwt":"t"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Services.empty());
  EXPECT_EQ(m->Jwt, "t");
}

// Matching without regard to case is a fallback for field keys. The loop sends the exact key once
// after and once before its variant, so a decoder that simply took the first or the last match
// would fail one of the two bodies.
TEST(WireJsonDecodeTest, KeysMatchWithoutRegardToCaseAndAnExactKeyWins) {
  auto m = DecodeJson<ListServicesResponse>(
      R"({"JWT":"t","Services":[{"ServiceUuid":"folded","SERVICEID":"id","jobid":"j"}]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Jwt, "t");
  ASSERT_EQ(m->Services.size(), 1u);
  EXPECT_EQ(m->Services[0].ServiceUuid, "folded");
  EXPECT_EQ(m->Services[0].ServiceId, "id");
  EXPECT_EQ(m->Services[0].JobId, "j");

  for (std::string_view body : {R"({"ServiceUuid":"other","serviceUuid":"exact"})",
                                R"({"serviceUuid":"exact","serviceuuid":"other"})"}) {
    auto s = DecodeJson<ListServicesResponseService>(body);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->ServiceUuid, "exact") << body;
  }
  // Map keys are data, not field keys: they stay exactly as sent.
  auto secret = DecodeJson<GetSecretResponse>(
      R"({"decryptedSecrets":{"s":{"SecretAccessKey":"A","secretAccessKey":"b"}}})");
  ASSERT_TRUE(secret.has_value());
  // Two entries remain because the keys differ in the case of their first letter; folding them
  // would lose one secret.
  EXPECT_EQ(secret->DecryptedSecrets->at("s").size(), 2u);
}

// Turns a decode into one comparable string. Success gives a fixed marker in parentheses, which
// differs from the failure texts expected here, so a body that decodes by mistake shows up as a
// plain mismatch. T cannot be deduced from the body and must be named by the caller.
template <class T>
std::string DecodeError(std::string_view body) {
  auto r = DecodeJson<T>(body);
  return r.has_value() ? "(decoded)" : r.error().message();
}

struct KindCase {
  std::string body;
  std::string error;  // a part of the failure's text; "" when the decode must succeed
};

// Runs a table of bodies against one record type. Failures are matched by a part of their text, so
// a case may give the full path once and just the reason elsewhere. The body is printed on a
// mismatch because the cases share these few lines.
template <class T>
void ExpectKindCases(const std::vector<KindCase>& cases) {
  for (const auto& c : cases) {
    const std::string got = DecodeError<T>(c.body);
    if (c.error.empty()) {
      EXPECT_EQ(got, "(decoded)") << c.body;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.body << " gave " << got;
    }
  }
}

// One value of the wrong kind makes the whole result an error instead of leaving that field at its
// default. Integer fields judge how a number is written as well as its value: 5.0 and 1e3 are
// refused although both are whole. The 32-bit bounds are tried on both sides, 2147483647 passing
// and 2147483648 failing. At 2^64 the message changes from out of range to the one for fractions,
// so callers must not tell these cases apart by text. Null is accepted for a text, a number and a
// nested record.
TEST(WireJsonDecodeTest, WrongKindsFailTheWholeDecode) {
  ExpectKindCases<ServiceHealthCheck>({
      {R"({"intervalSeconds":5})", ""},
      {R"({"intervalSeconds":5.0})",
       "json: cannot decode ServiceHealthCheck.intervalSeconds: cannot decode a number with a "
       "fraction or exponent as int32"},
      {R"({"intervalSeconds":1e3})", "fraction or exponent as int32"},
      {R"({"intervalSeconds":"5"})", "cannot decode a text as int32"},
      {R"({"intervalSeconds":true})", "cannot decode a boolean as int32"},
      {R"({"intervalSeconds":2147483647})", ""},
      {R"({"intervalSeconds":-2147483648})", ""},
      {R"({"intervalSeconds":2147483648})", "number out of range for int32"},
      {R"({"intervalSeconds":-2147483649})", "number out of range for int32"},
      {R"({"intervalSeconds":18446744073709551616})", "fraction or exponent as int32"},
      {R"({"name":5})", "cannot decode a number as text"},
      {R"({"exec":[]})", "ServiceHealthCheck.exec: cannot decode a non-object"},
      {R"({"exec":{"command":"ls"}})",
       "json: cannot decode ServiceHealthCheck.exec.command: cannot decode a non-list as a list"},
      {R"({"exec":{"command":[1]}})", "exec.command: cannot decode a number as text"},
      {R"({"exec":null,"name":null,"retries":null})", ""},
  });
  // The largest 32-bit float is about 3.4028e38, so 3.4e38 fits and 3.5e38 is refused rather than
  // turned into infinity. A time must be a complete RFC 3339 text: an empty string or a bare date
  // fails, while null leaves it unset. The free-form outputs field takes an object or null, not a
  // list or a text.
  ExpectKindCases<ListServicesResponseService>({
      {R"({"cpuLimit":3.4e38})", ""},
      {R"({"cpuLimit":3.5e38})", "number out of range for float32"},
      {R"({"cpuLimit":-1e39})", "number out of range for float32"},
      {R"({"cpuLimit":"1"})", "cannot decode a text as float32"},
      {R"({"createdAt":""})", "createdAt: not an RFC 3339 time"},
      {R"({"createdAt":"2024-05-01"})", "not an RFC 3339 time"},
      {R"({"createdAt":1714557600})", "cannot decode a number as time"},
      {R"({"createdAt":null})", ""},
      {R"({"outputs":[1]})", "cannot decode a list as JSON object"},
      {R"({"outputs":"x"})", "cannot decode a text as JSON object"},
      {R"({"outputs":null})", ""},
      {R"({"replicas":{}})", "cannot decode a non-list as a list"},
  });
  // The bound for 64-bit fields is 2^63 - 1. The next number, 2^63, is still reported as out of
  // range, not as a fraction.
  ExpectKindCases<X509Certificate>({
      {R"({"expiresAt":9223372036854775807})", ""},
      {R"({"expiresAt":9223372036854775808})", "number out of range for int64"},
  });
}

// Float fields are looser than integer ones: 51820, 51820.0 and 1e2 are all accepted, and the
// spelling leaves no trace in the value.
TEST(WireJsonDecodeTest, FloatFieldsTakeIntegersAndFractions) {
  auto a = DecodeJson<GetLoadBalancerInitResponseLoadBalancer>(R"({"wireguardPublicPort":51820})");
  auto b =
      DecodeJson<GetLoadBalancerInitResponseLoadBalancer>(R"({"wireguardPublicPort":51820.0})");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->WireguardPublicPort, 51820.0f);
  EXPECT_EQ(a->WireguardPublicPort, b->WireguardPublicPort);
  auto c = DecodeJson<BackupConfiguration>(R"({"backupCpuLimit":0.5,"backupMemoryLimitMiB":1e2})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->BackupCpuLimit, 0.5f);
  EXPECT_EQ(c->BackupMemoryLimitMiB, 100.0f);
}

// Absent and null both give no map, while {} gives an empty one. The difference has to survive
// decoding because the encoder writes the two states differently. Inside a map, a null value
// becomes an empty text and its key stays.
TEST(WireJsonDecodeTest, AbsentMapStaysApartFromEmptyMap) {
  struct Case {
    std::string body;
    StrMap want;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"encryptedValues":null})", std::nullopt},
      {R"({"encryptedValues":{}})", std::map<std::string, std::string>{}},
      {R"({"encryptedValues":{"k":"v","n":null}})",
       std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}},
  };
  for (const auto& c : cases) {
    auto r = DecodeJson<ServiceConfigurationDockerSchema>(c.body);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->EncryptedValues, c.want) << c.body;
  }
  ExpectKindCases<ServiceConfigurationDockerSchema>({
      {R"({"encryptedValues":{"k":1}})", "encryptedValues.k: cannot decode a number as text"},
      {R"({"encryptedValues":[]})", "cannot decode a list as map"},
  });
  // With maps inside maps, the error path gains one step for each key, as in decryptedSecrets.s.k.
  // A null inner map is accepted.
  ExpectKindCases<GetSecretResponse>({
      {R"({"decryptedSecrets":{"s":null}})", ""},
      {R"({"decryptedSecrets":{"s":{"k":true}}})", "decryptedSecrets.s.k: cannot decode a boolean"},
      {R"({"decryptedSecrets":{"s":"x"}})", "decryptedSecrets.s: cannot decode a text as map"},
  });

  // Sending: an absent map is null, an empty one {}.
  GetSecretRequest request;
  EXPECT_NE(EncodeJson(request)->find(R"("secrets":null)"), std::string::npos);
  // Puts an empty map into the optional, which changes what is sent from null to {}.
  request.Secrets.emplace();
  EXPECT_NE(EncodeJson(request)->find(R"("secrets":{})"), std::string::npos);
}

// Bad bytes are repaired rather than failing the message. The stray byte ff becomes one U+FFFD,
// and the cut-off sequence e2 82 becomes two, one for each byte. The literals are split before the
// letter b because a hex escape in C++ takes in all hex digits that follow it, so an unsplit \xffb
// would be a single, too large escape.
TEST(WireJsonDecodeTest, InvalidUtf8BecomesTheReplacementCharacter) {
  auto m = DecodeJson<ListServicesResponse>(
      "{\"jwt\":\"a\xff"
      "b\xe2\x82\"}");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Jwt,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");

  // Escaped halves of a surrogate pair without their other half read the same way.
  auto escaped =
      DecodeJson<ListServicesResponse>(R"({"jwt":"a\ud800b\udc00\ud83d\ude00\\ud800\"\ud800"})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().message();
  EXPECT_EQ(escaped->Jwt,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xF0\x9F\x98\x80\\ud800\"\xEF\xBF\xBD");
}

// Bodies can carry tokens and error texts may end up in logs, so a failure must not repeat what
// was received. The third body is cut off right after its token to test that. A list or a text at
// the top level is refused for a record.
TEST(WireJsonDecodeTest, MalformedBodiesFailWithoutQuotingThem) {
  for (std::string_view body : {"", "{", R"({"jwt":"secret-token")", "[1,2]", "\"x\"", "nul"}) {
    auto r = DecodeJson<ListServicesResponse>(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
  // A bare null is a valid body and gives a record with its defaults.
  EXPECT_TRUE(DecodeJson<ListServicesResponse>("null").has_value());
  // Nesting is limited so that deep input yields an error instead of exhausting the stack. Here
  // the deep value stands under a known key.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  auto r = DecodeJson<ListServicesResponse>(R"({"jwt":)" + deep + "}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
}

// A list may be the whole body, without a record around it. For a list, both [] and null mean no
// elements.
TEST(WireJsonDecodeTest, TopLevelLists) {
  auto list = DecodeJson<std::vector<ServiceRestoreForce>>(
      R"([{"uuid":"a","volume":{"name":"data"}},{"uuid":"b","createdAt":"2024-05-01T10:00:00Z"}])");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Volume.Name, "data");
  EXPECT_EQ((*list)[1].Uuid, "b");
  for (std::string_view body : {"[]", "null"}) {
    auto empty = DecodeJson<std::vector<MicrovmRestoreForce>>(body);
    ASSERT_TRUE(empty.has_value()) << body;
    EXPECT_TRUE(empty->empty());
  }
  // The path of a failing element begins with its record type and gives no index.
  EXPECT_NE(DecodeError<std::vector<ServiceRestoreForce>>(R"([{"uuid":1}])")
                .find("json: cannot decode ServiceRestoreForce.uuid"),
            std::string::npos);
  auto encoded = EncodeJson(*list);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->front(), '[');
  auto again = DecodeJson<std::vector<ServiceRestoreForce>>(*encoded);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *list);
}

// A record embedding another (an anonymous member): the embedded fields are read and written
// in its place, as fields of the embedding record.
#define KESTOVAN_FIELDS_BackupTarget(X)       \
  X(std::string, Bucket, "bucket", kRequired) \
  X(std::string, Path, "path", kOptional)
// The record takes its fields from the list macro of the same name, so that list must be defined
// first. This record must also be complete before the next one, which holds it by value.
KESTOVAN_RECORD(BackupTarget);

// The embedded member has an empty key because it has no key of its own in the JSON.
#define KESTOVAN_FIELDS_RestoreJob(X)             \
  X(BackupTarget, Target, "", reflect::kEmbedded) \
  X(std::string, Uuid, "uuid", kRequired)
KESTOVAN_RECORD(RestoreJob);

// The output shows the embedded fields first, at the place where the member is declared, and ends
// with the newline that encoded bodies carry. When reading, the member name Target is no key, so
// its object is ignored like any unknown one, while BUCKET still matches without regard to case.
// Errors follow the JSON too: the path is RestoreJob.path, with no step for the embedded record.
TEST(WireJsonDecodeTest, EmbeddedRecordsAreReadAndWrittenInPlace) {
  const RestoreJob job{.Target = {.Bucket = "b", .Path = "p"}, .Uuid = "u"};
  EXPECT_EQ(EncodeJson(job).value_or(""), R"({"bucket":"b","path":"p","uuid":"u"})"
                                          "\n");
  auto decoded = DecodeJson<RestoreJob>(R"({"BUCKET":"b","path":"p","uuid":"u","Target":{}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, job);
  EXPECT_EQ(DecodeError<RestoreJob>(R"({"uuid":"u","path":1})"),
            "json: cannot decode RestoreJob.path: cannot decode a number as text");
}

// Keys of the lengths the key look-up reads differently (up to 3 bytes, up to 7, whole words,
// words with a rest), and keys with the bytes around the letters and beyond ASCII, which
// must not be folded.
#define KESTOVAN_FIELDS_KeysOfEveryLength(X)                   \
  X(std::string, One, "a", kOptional)                          \
  X(std::string, Two, "aB", kOptional)                         \
  X(std::string, Three, "xyZ", kOptional)                      \
  X(std::string, Four, "four", kOptional)                      \
  X(std::string, Seven, "sevenOf", kOptional)                  \
  X(std::string, Eight, "eightKey", kOptional)                 \
  X(std::string, Nine, "nineBytes", kOptional)                 \
  X(std::string, Fifteen, "fifteen_Bytes_x", kOptional)        \
  X(std::string, Sixteen, "sixteenBytesLong", kOptional)       \
  X(std::string, Long, "aKeyOfTwentyFive_Bytes_ok", kOptional) \
  X(std::string, Punctuated, "`{punct@[", kOptional)           \
  X(std::string, Accented, "caf\u00e9", kOptional)
// The keys are 1, 2, 3, 4, 7, 8, 9, 15, 16 and 25 bytes long, plus one of punctuation and an
// accented one that takes 5 bytes in UTF-8. Keep lengths on both sides of the 8-byte word
// boundaries when changing this list.
KESTOVAN_RECORD(KeysOfEveryLength);

// Every byte of a received key counts, wherever it stands in a key of any length: a key that
// differs from a field key only in the case of a letter takes the field; one that differs in
// any other byte (one next to the letters, another letter) takes none.
TEST(WireJsonDecodeTest, EveryByteOfAKeyCounts) {
  // Folds ASCII letters alone, by adding 32, so the result does not depend on the locale. Bytes
  // outside A to Z come back unchanged.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The key is pasted into the JSON without escaping, so it must contain no quote and no
  // backslash.
  const auto decode = [](const std::string& key) {
    return DecodeJson<KeysOfEveryLength>("{\"" + key + "\":\"v\"}").value();
  };
  reflect::ForEachField<KeysOfEveryLength>([&](const auto& field) {
    const std::string key(field.json);
    // Expected result for a match: this one field is set and the others are empty, so comparing
    // whole records also catches a key that lands in the wrong field.
    KeysOfEveryLength taken;
    field.Get(taken) = "v";
    for (size_t i = 0; i < key.size(); ++i) {
      std::string alike = key;
      // Flipping bit 0x20 swaps the case of a letter, f (0x66) becoming F (0x46). The guard is
      // needed because the same flip turns other bytes into different characters, such as @ into `
      // and [ into {. Where it does not apply, the key is decoded as it stands.
      if (fold(key[i]) >= 'a' && fold(key[i]) <= 'z') alike[i] = static_cast<char>(key[i] ^ 0x20);
      EXPECT_EQ(decode(alike), taken) << alike;
      // The fixed candidates lie just beside the letter ranges or are common in keys. The last one
      // is the next byte up, so a letter is also replaced by its neighbour; z takes y instead, as
      // its next byte is the { already listed. A look-up that folded by masking bit 0x20 would
      // confuse ` with @ and { with [.
      for (char other :
           {'@', '[', '`', '{', '_', '0', static_cast<char>(key[i] == 'z' ? 'y' : key[i] + 1)}) {
        // Skips the backslash, which comes up as the byte after [ and would start an escape in the
        // unescaped key, and skips bytes that equal the original after folding, since those should
        // still match.
        if (other == '\\' || fold(other) == fold(key[i])) continue;
        std::string differing = key;
        differing[i] = other;
        EXPECT_EQ(decode(differing), KeysOfEveryLength{}) << differing;
      }
    }
  });
}

// Repeated keys keep their last value; of several keys equal to a field key without regard to
// case, an exact one wins, else the first in byte order. Only the chosen value's kind counts.
TEST(WireJsonDecodeTest, RepeatedAndFoldedKeysChooseOneValue) {
  struct Case {
    std::string body;
    std::string jwt;
  };
  const Case cases[] = {
      {R"({"jwt":"a","jwt":"b"})", "b"},        {R"({"jwt":"a","jwt":null})", ""},
      {R"({"jwt":1,"jwt":"b"})", "b"},          {R"({"Jwt":"x","JWT":"y"})", "y"},
      {R"({"JWT":"y","Jwt":"x"})", "y"},        {R"({"JWT":"y","jwt":"e","Jwt":3})", "e"},
      {R"({"jw\u0074":"escaped"})", "escaped"}, {R"({"jwt":"a","jw\u0074":"b"})", "b"},
  };
  for (const Case& c : cases) {
    auto m = DecodeJson<ListServicesResponse>(c.body);
    ASSERT_TRUE(m.has_value()) << c.body << ": " << m.error().message();
    EXPECT_EQ(m->Jwt, c.jwt) << c.body;
  }
  // Of several failing fields, the first declared one is reported, wherever it stands.
  EXPECT_EQ(DecodeError<ServiceHealthCheck>(R"({"retries":"x","intervalSeconds":"y"})"),
            DecodeError<ServiceHealthCheck>(R"({"intervalSeconds":"y","retries":"x"})"));
  // Map entries follow the same rule: the first s holds a number where a text belongs, but the
  // later s replaces it, so the decode succeeds.
  auto secret =
      DecodeJson<GetSecretResponse>(R"({"decryptedSecrets":{"s":{"k":1},"s":{"k":"v"}}})");
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  EXPECT_EQ(secret->DecryptedSecrets->at("s").at("k"), "v");
}

// Every value is checked, also under keys no field takes; numbers follow the JSON grammar.
TEST(WireJsonDecodeTest, TheWholeTextIsCheckedAndFaultsGiveTheirOffset) {
  // Offsets count from 1. In the first case the opening brace is byte 1, the quoted key takes
  // bytes 2 to 10, the colon is 11, and the bracket that follows the comma is byte 15. A number
  // too large for a double is reported at its last byte, so 1e400 starting at byte 12 gives 16. In
  // the case with 5 under jwt, the syntax fault after the object is reported rather than the wrong
  // kind inside it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"unknown":[1,]})", "json: invalid JSON at byte 15"},
      {R"({"unknown":{"a" 1}})", "json: invalid JSON at byte 17"},
      {R"({"unknown":01})", "json: invalid JSON at byte 13"},
      {R"({"unknown":1e400})", "json: invalid JSON at byte 16"},
      {R"({"unknown":"a\x"})", "json: invalid JSON at byte 15"},
      {"{\"unknown\":\"tab\there\"}", "json: invalid JSON at byte 16"},
      {R"({"jwt":"t"} x)", "json: invalid JSON at byte 13"},
      {R"({"jwt":5} x)", "json: invalid JSON at byte 11"},
      // Offsets count in the text as repaired: the stray byte is U+FFFD there.
      {"{\"jwt\":\"t\"}\xff", "json: invalid JSON at byte 12"},
  };
  for (const auto& [body, error] : cases) {
    EXPECT_EQ(DecodeError<ListServicesResponse>(body), error) << body;
  }
  // One level more than the limit is enough to fail, even under a key no field takes. The second
  // body never closes its brackets and still reports the nesting, so the limit is applied while
  // reading and not after the text has proved complete.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(DecodeError<ListServicesResponse>(R"({"unknown":)" + deep + "}"),
            "json: nesting deeper than 10000");
  EXPECT_EQ(DecodeError<ListServicesResponse>(R"({"unknown":)" + deep),
            "json: nesting deeper than 10000");

  // A number too small for a float is accepted, unlike one too large, and -0 is a valid integer.
  // One below the smallest 64-bit integer gets the fraction message, like 2^64 on the other side.
  // Free-form outputs have no fixed number kind and take such values as they come.
  ExpectKindCases<ListServicesResponseService>({
      {R"({"cpuLimit":1e-400,"cronLeaseDurationMinutes":-0})", ""},
      {R"({"cronLeaseDurationMinutes":-9223372036854775809})", "fraction or exponent as int32"},
      {R"({"outputs":{"big":18446744073709551616,"neg":-1,"f":1.5}})", ""},
  });
}

// Gives the text or the error with a prefix, for direct comparison. The default argument lets a
// test name a type and encode its empty record; T is not deduced from a default, so such calls
// must spell it out.
template <class T>
std::string Encoded(T value = {}) {
  auto r = EncodeJson(value);
  return r.has_value() ? *r : "error: " + r.error().message();
}

// Fixes which fields are required: those are written even when empty, and empty optional ones are
// left out. Making a field required or optional, or reordering the declarations, changes these
// texts. A required list or map that was never filled is sent as null, as with backupUuids and
// secrets, and required nested records bring their own required fields.
TEST(WireJsonEncodeTest, EmptyRequestsWriteExactlyTheirRequiredFields) {
  const std::pair<std::string, std::string> cases[] = {
      {Encoded<ClaimEnvironmentGroupServerInitRequest>(), R"({"jobId":"","workerId":""})"},
      {Encoded<UpdateDnsCertbotJobRequest>(),
       R"({"jwt":"","jobId":"","jobName":"","environmentGroupUuid":"",)"
       R"("acmeChallenge":{"fqdn":"","value":""},"x509Certificate":{"expiresAt":0,"domain":"",)"
       R"("certificate":"","certkey":""}})"},
      {Encoded<UpdateInstanceStatusRequest>(),
       R"({"jwt":"","jobId":"","environmentGroupUuid":""})"},
      {Encoded<UpdateMonitoringStatusRequest>(),
       R"({"status":"","jwt":"","jobId":"","environmentGroupUuid":""})"},
      {Encoded<UpdateSpireTrustBundleRequest>(),
       R"({"environmentGroupUuid":"","spireServerTrustBundle":""})"},
      {Encoded<GetSecretRequest>(),
       R"({"secrets":null,"workspaceUuid":"","environmentUuid":"","fromWorkspace":false})"},
      {Encoded<UpdateCronHistoryRequest>(), R"({"success":false,"error":""})"},
      {Encoded<UpdateServiceHealthCheckForInstanceContainerRequest>(),
       R"({"jwt":"","jobId":"","containerId":"","healthCheckStatus":{"exitCode":0,"retries":0,)"
       R"("attempts":0,"name":"","isTimeout":false,"success":false}})"},
      {Encoded<UpdateServiceStatusForInstanceContainerRequest>(),
       R"({"containerId":"","success":false})"},
      {Encoded<StartBackupRequest>(), R"({"from":"","serviceUuid":"","backupUuid":""})"},
      {Encoded<DoneBackupRequest>(),
       R"({"backupHistoryUuid":"","serviceUuid":"","backupUuid":"","success":false})"},
      {Encoded<StartForceBackupRequest>(), R"({"backupUuid":""})"},
      {Encoded<DoneForceBackupRequest>(), R"({"backupUuid":"","success":false})"},
      {Encoded<DoneForceRestoreRequest>(), R"({"serviceUuid":"","success":false})"},
      {Encoded<CreateDatabaseForceRestoreRequest>(), R"({"backupUuid":"","serviceUuid":""})"},
      {Encoded<StartDatabaseRestoreRequest>(),
       R"({"backupUuid":"","serviceUuid":"","containerId":""})"},
      {Encoded<ListForceBackupRequest>(), R"({"backupUuids":null})"},
      {Encoded<StartInstanceBackupRequest>(), R"({"instancePoolUuid":"","uuid":""})"},
      {Encoded<DoneInstanceBackupRequest>(),
       R"({"uuid":"","backupHistoryUuid":"","success":false})"},
      {Encoded<DoneInstanceForceBackupRequest>(), R"({"backupUuid":"","success":false})"},
  };
  for (const auto& [got, want] : cases) {
    // Encoded bodies end with a newline, added here once instead of in each case.
    EXPECT_EQ(got, want + "\n");
  }
}

TEST(WireJsonEncodeTest, FilledOptionalFieldsAreWrittenInDeclaredOrder) {
  // Designated initializers have to follow the declaration order in C++, so the order here is also
  // the order expected in the output.
  UpdateInstanceStatusRequest status{.WireguardPublicPort = 51820,
                                     .CpuCores = 8,
                                     .Jwt = "t",
                                     .JobId = "j",
                                     .EnvironmentGroupUuid = "g",
                                     .PublicIp = "1.2.3.4",
                                     .Success = true};
  EXPECT_EQ(Encoded(status), R"({"wireguardPublicPort":51820,"cpuCores":8,"jwt":"t","jobId":"j",)"
                             R"("environmentGroupUuid":"g","publicIp":"1.2.3.4","success":true})"
                             "\n");

  // The size is a 32-bit float: 123456789 is stored as 123456792 and written as 123456790, the
  // shortest digits that read back to the same float. Success is not set here but is required, so
  // it appears as false.
  DoneBackupRequest done{.BackupHistoryUuid = "h",
                         .ServiceUuid = "s",
                         .BackupUuid = "b",
                         .Error = "disk full",
                         .BackupName = "a.tar.zst",
                         .BackupSizeBytes = 123456789.0f};
  EXPECT_EQ(Encoded(done),
            R"({"backupHistoryUuid":"h","serviceUuid":"s","backupUuid":"b","success":false,)"
            R"("error":"disk full","backupName":"a.tar.zst","backupSizeBytes":123456790})"
            "\n");

  DoneForceRestoreRequest restore{.ServiceUuid = "s", .Success = true};
  EXPECT_EQ(Encoded(restore), "{\"serviceUuid\":\"s\",\"success\":true}\n");

  // The outer keys are given as z, then a, and come out sorted because std::map keeps its keys in
  // order. That makes the body the same for equal contents.
  GetSecretRequest secret{.SecretType = std::string(kSecretTypeMonitoring),
                          .Secrets =
                              std::map<std::string, std::map<std::string, std::string>>{
                                  {"z", {{"value", "e1"}}}, {"a", {{"password", "e2"}, {"b", ""}}}},
                          .EnvironmentUuid = "g",
                          .FromWorkspace = true};
  EXPECT_EQ(Encoded(secret),
            R"({"secretType":"monitoring","secrets":{"a":{"b":"","password":"e2"},)"
            R"("z":{"value":"e1"}},"workspaceUuid":"","environmentUuid":"g","fromWorkspace":true})"
            "\n");

  ListForceBackupRequest list{.BackupUuids = {"u1", "u2"}};
  EXPECT_EQ(Encoded(list), "{\"backupUuids\":[\"u1\",\"u2\"]}\n");
}

// Floats are written with the fewest digits that identify them. Plain notation is used from
// 0.000001 up to below 1e21 and an exponent outside that range, with a plus sign for large values
// and no padding zero, so 1e-7 and not 1e-07. 16777217 is 2^24 + 1, which a float cannot hold, and
// becomes 16777216. 1e20f is really 100000002004087734272, but zeros fill the places after the
// needed digits.
TEST(WireJsonEncodeTest, Float32Text) {
  const std::pair<float, std::string_view> cases[] = {
      {123456789.0f, "123456790"},
      {0.1f, "0.1"},
      {5.0f, "5"},
      {-0.5f, "-0.5"},
      {16777217.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e-10f, "1e-10"},
      {1.17549435e-38f, "1.1754944e-38"},
      {0.0f, "0"},
  };
  for (const auto& [value, want] : cases) {
    // A new writer for each case keeps earlier output out of the text being compared.
    wire_json_internal::Writer w;
    // The width of 32 decides the digits: 0.1f widened to a double would need 0.10000000149011612,
    // while as a 32-bit value 0.1 is enough.
    ASSERT_TRUE(w.Float(value, 32).has_value());
    EXPECT_EQ(w.Take(), want) << want;
  }

  // JSON has no form for NaN or infinity, so the encode fails and names the field. The field is
  // optional, so this also shows that such a value does not count as empty and is not silently
  // dropped.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    DoneInstanceBackupRequest done{.BackupSizeBytes = bad};
    auto r = EncodeJson(done);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(
        r.error().message().find(
            "json: cannot encode DoneInstanceBackupRequest.backupSizeBytes: unsupported value"),
        std::string::npos)
        << r.error().message();
  }
}

TEST(WireJsonEncodeTest, TextEscapes) {
  UpdateCronHistoryRequest r{
      .Error =
          "<a href=\"x\">&</a>\\ \n\r\t\b\f\x01\x1f\x7f \xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \xff!"};
  EXPECT_EQ(Encoded(r),
            R"({"success":false,"error":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\\ )"
            R"(\n\r\t\b\f\u0001\u001f)"
            "\x7f"
            R"( \u2028\u2029 )"
            "\xC3\xA9"
            R"( \ufffd!"})"
            "\n");
}

TEST(WireJsonEncodeTest, FreeFormValuesTimesAndNestedRecords) {
  ServiceRestoreForce restore;
  restore.Uuid = "u";
  restore.DisplayedInfo = Json::parse(R"({"b":[1,2.5,"<"],"a":{"x":null,"y":1e-7}})");
  restore.CreatedAt = Time::FromUnix(1714557600, 500000000);
  const std::string body = Encoded(restore);
  EXPECT_NE(body.find(R"("displayedInfo":{"a":{"x":null,"y":1e-7},"b":[1,2.5,"\u003c"]})"),
            std::string::npos)
      << body;
  // Trailing zeros of the fraction are dropped, so 500000000 nanoseconds is written as .5.
  EXPECT_NE(body.find(R"("createdAt":"2024-05-01T10:00:00.5Z")"), std::string::npos) << body;
  // A required time that is not set is written as the first instant of year 1, which reads back as
  // unset. The optional startedAt in the next check is left out instead.
  EXPECT_NE(body.find(R"("updatedAt":"0001-01-01T00:00:00Z")"), std::string::npos) << body;
  EXPECT_EQ(body.find("startedAt"), std::string::npos) << body;
  // This is the first second of the year 10000, which does not fit the four-digit year of RFC
  // 3339. The encode fails rather than writing a text that could not be read back.
  restore.StartedAt = Time::FromUnix(253402300800);
  EXPECT_NE(Encoded(restore).find("error: json: cannot encode ServiceRestoreForce.startedAt: time "
                                  "outside the years 0 to 9999"),
            std::string::npos);
  // The next check still uses body, encoded before the failing time was set.
  restore.StartedAt = {};
  // Optional nested records are written even when empty.
  EXPECT_NE(body.find(R"("volume":{"serviceVolumeUuid":"","name":"","path":"",)"
                      R"("gitRepositorySecret":{"encryptedValues":null,"secretUuid":"",)"
                      R"("clearCredentials":null,"secretTypeSlug":""},)"
                      R"("directoryOwner":{"userId":"","groupId":""},"backupConfiguration":{)"),
            std::string::npos)
      << body;
}

// Counts the fields that reflection visits, so a field added to or removed from this record must
// be matched by a new number here. The rest shows that a status can be built from its constant and
// compared with it directly.
TEST(RecordsTest, ServiceRecordsAreDeclared) {
  size_t fields = 0;
  reflect::ForEachField<ListServicesResponseService>([&](const auto&) { ++fields; });
  EXPECT_EQ(fields, 63u);
  ListServicesResponseService service;
  service.Status = Status(kStatusDone);
  EXPECT_EQ(service.Status, kStatusDone);
}

}  // namespace
}  // namespace kestovan::openapi
