/*
 * Exercises the REST client over real HTTP against a FakeOrchestrator on the loopback address. A
 * test typically starts a fake, points a client at it, sets the reply for a route and calls an
 * operation, then checks both the result and the requests the fake recorded. The 43 operations are
 * covered by one table that a single test walks; the other tests pick a few operations to pin the
 * shared rules for bodies, headers, answers, redirects and refusals. The request time limit is
 * process-wide and set before the first test runs.
 */
#include "pkg/externals/orchestrator/generated/api_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "pkg/externals/orchestrator/generated/wire_json_codec.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::openapi {
namespace {

using fake::FakeOrchestrator;
using fake::Reply;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A short time limit, so the hung-route test ends soon; read once, on first use.
    setenv("KESTOVAN_REQUEST_TIMEOUT_SECONDS", "1", 1);
  }
};
// Registered during static initialisation, so gtest runs SetUp once before the first test, ahead
// of the first request that reads the limit. gtest takes ownership of the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment());

// Each call starts a separate server owned by the returned pointer, so tests share neither routes
// nor recorded requests. The redirect test starts two to get a second origin.
std::unique_ptr<FakeOrchestrator> StartFake() {
  auto fake = FakeOrchestrator::Start();
  EXPECT_TRUE(fake.has_value()) << fake.error().message();
  return std::move(*fake);
}

// Two of the default headers are empty, which lets tests check that empty values still go out. The
// client is built in place behind a pointer because APIClient cannot be copied. Tests declare the
// fake before the client, so the server outlives it.
std::unique_ptr<APIClient> ClientFor(const FakeOrchestrator& fake,
                                     std::map<std::string, std::string> headers = {
                                         {"X-Instance-Uuid", "inst"},
                                         {"X-Environment-Group-Uuid", ""},
                                         {"X-Signature", ""}}) {
  return std::make_unique<APIClient>(Configuration{
      .BasePath = "",
      .Host = fmt::format("127.0.0.1:{}", fake.Port()),
      .Scheme = "http",
      .DefaultHeader = std::move(headers),
      .UserAgent = "",
  });
}

// Replaces the content type that Reply::Text would give; nullopt stands for an answer without the
// header.
Reply Typed(std::optional<std::string> content_type, std::string body) {
  Reply reply = Reply::Text(std::move(body));
  reply.content_type = std::move(content_type);
  return reply;
}

// The expected body comes from the same EncodeJson that Call uses. The operations table thus
// proves that the right record is sent unchanged, not that the encoding is correct;
// SendsBodyBytesAndCanonicalHeaders compares literal bytes for that.
template <class T>
std::string Encoded(const T& record) {
  auto json = EncodeJson(record);
  EXPECT_TRUE(json.has_value());
  return json.value_or("");
}

// Drops the decoded value and keeps the error, so operations with different answer types fit the
// one function signature in OperationCase.
template <class T>
Result<> Done(const Result<T>& result) {
  if (!result) return Fail(result.error());
  return {};
}

// One row of expectations for an operation. The target is the path as it appears on the wire,
// already escaped. A body of nullopt also means that no Content-Type may be sent, and decodes
// tells whether an Accept header is expected.
struct OperationCase {
  std::string name;
  std::string method;
  std::string target;
  std::optional<std::string> body;
  bool decodes;
  std::function<Result<>(APIClient&, const Context&)> call;
};

// A new operation needs a row here and a higher count in EveryOperationSendsItsRequest. Requests
// are default-constructed on both sides of a row, so the expected body and the one sent come from
// equal records.
std::vector<OperationCase> AllOperations() {
  return {
      {"ClaimEnvironmentGroupServerInit", "PUT", "/environments/claim",
       Encoded(ClaimEnvironmentGroupServerInitRequest{}), false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.EnvironmentsApi.ClaimEnvironmentGroupServerInit(
             ctx, ClaimEnvironmentGroupServerInitRequest{}));
       }},
      {"ListEnvironmentGroupServerInitsByWorker", "GET", "/environments/worker/worker%2F1+a",
       std::nullopt, true,
       [](APIClient& c, const Context& ctx) {
         // The blank and the slash show the escaping: "worker/1 a" becomes "worker%2F1+a" and
         // remains a single path segment.
         return Done(c.EnvironmentsApi.ListEnvironmentGroupServerInitsByWorker(ctx, "worker/1 a"));
       }},
      {"UpdateDnsCertbotJob", "POST", "/environments/certbot",
       Encoded(UpdateDnsCertbotJobRequest{}), false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.EnvironmentsApi.UpdateDnsCertbotJob(ctx, UpdateDnsCertbotJobRequest{}));
       }},
      {"UpdateEnvironmentGroupServerInitStatusAsProvisioner", "PUT",
       "/environments/environmentGroupServerInitStatus", Encoded(UpdateInstanceStatusRequest{}),
       false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.EnvironmentsApi.UpdateEnvironmentGroupServerInitStatusAsProvisioner(
             ctx, UpdateInstanceStatusRequest{}));
       }},
      {"UpdateEnvironmentGroupServerStopStatusAsProvisioner", "PUT",
       "/environments/environmentGroupServerStopStatus", Encoded(UpdateInstanceStatusRequest{}),
       false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.EnvironmentsApi.UpdateEnvironmentGroupServerStopStatusAsProvisioner(
             ctx, UpdateInstanceStatusRequest{}));
       }},
      {"UpdateMonitoringJobStatus", "POST", "/environments/monitoring",
       Encoded(UpdateMonitoringStatusRequest{}), false,
       [](APIClient& c, const Context& ctx) {
         return Done(
             c.EnvironmentsApi.UpdateMonitoringJobStatus(ctx, UpdateMonitoringStatusRequest{}));
       }},
      {"UpdateSpireTrustBundle", "PUT", "/environments/spireTrustBundle",
       Encoded(UpdateSpireTrustBundleRequest{}), false,
       [](APIClient& c, const Context& ctx) {
         return Done(
             c.EnvironmentsApi.UpdateSpireTrustBundle(ctx, UpdateSpireTrustBundleRequest{}));
       }},
      {"UpdateInstanceInitStatus", "PUT", "/instances", Encoded(UpdateInstanceStatusRequest{}),
       false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.InstancesApi.UpdateInstanceInitStatus(ctx, UpdateInstanceStatusRequest{}));
       }},
      {"StartInstanceBackup", "PUT", "/instances/backup/start",
       Encoded(StartInstanceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.InstancesApi.StartInstanceBackup(ctx, StartInstanceBackupRequest{}));
       }},
      {"DoneInstanceBackup", "PUT", "/instances/backup/done", Encoded(DoneInstanceBackupRequest{}),
       true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.InstancesApi.DoneInstanceBackup(ctx, DoneInstanceBackupRequest{}));
       }},
      {"ListInstanceForceBackup", "GET", "/instances/force-backup", std::nullopt, true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.InstancesApi.ListInstanceForceBackup(ctx));
       }},
      {"StartInstanceForceBackup", "POST", "/instances/force-backup/start", std::nullopt, true,
       [](APIClient& c, const Context& ctx) {
         // A POST without a body: the row expects no Content-Type, and the test loop still wants a
         // Content-Length of "0".
         return Done(c.InstancesApi.StartInstanceForceBackup(ctx));
       }},
      {"DoneInstanceForceBackup", "POST", "/instances/force-backup/done",
       Encoded(DoneInstanceForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.InstancesApi.DoneInstanceForceBackup(ctx, DoneInstanceForceBackupRequest{}));
       }},
      {"ListInstanceForceRestore", "POST", "/instances/force-restore", std::nullopt, true,
       [](APIClient& c, const Context& ctx) {
         // Listed by POST but without a body, unlike ListForceRestore, which sends a request
         // record.
         return Done(c.InstancesApi.ListInstanceForceRestore(ctx));
       }},
      {"DoneInstanceForceRestore", "POST", "/instances/force-restore/done",
       Encoded(DoneInstanceForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         // Takes the same request type as DoneInstanceForceBackup, so the two calls differ in
         // their path and not in their body.
         return Done(
             c.InstancesApi.DoneInstanceForceRestore(ctx, DoneInstanceForceBackupRequest{}));
       }},
      {"ListPersistentSharedVolumes", "GET", "/instances/persistent-shared-volumes", std::nullopt,
       true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.InstancesApi.ListPersistentSharedVolumes(ctx));
       }},
      {"UpdateLoadBalancerInstanceInitStatus", "PUT", "/load-balancers",
       Encoded(UpdateInstanceStatusRequest{}), false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.LoadBalancersApi.UpdateLoadBalancerInstanceInitStatus(
             ctx, UpdateInstanceStatusRequest{}));
       }},
      {"GetSecret", "POST", "/secrets", Encoded(GetSecretRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.SecretsApi.GetSecret(ctx, GetSecretRequest{}));
       }},
      {"RelocateEmptyReplicas", "PUT", "/services/relocate-empty-replicas", std::nullopt, true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.RelocateEmptyReplicas(ctx));
       }},
      {"StartContainerCron", "PUT", "/services/svc%2F1+a/ctr.1/start-container-cron", std::nullopt,
       true,
       [](APIClient& c, const Context& ctx) {
         // The arguments fill the placeholders in order. "ctr.1" keeps its dot and is accepted,
         // since a segment is refused for being exactly "." or "..", not for containing a dot.
         return Done(c.ServicesApi.StartContainerCron(ctx, "svc/1 a", "ctr.1"));
       }},
      {"DoneContainerCron", "PUT", "/services/svc%2F1+a/ctr.1/done-container-cron",
       Encoded(UpdateCronHistoryRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         // Combines escaped path parameters with a body, so both parts of one request are checked
         // together.
         return Done(
             c.ServicesApi.DoneContainerCron(ctx, "svc/1 a", "ctr.1", UpdateCronHistoryRequest{}));
       }},
      {"UpdateServiceHealthCheckForInstanceContainer", "PUT", "/services/health-check",
       Encoded(UpdateServiceHealthCheckForInstanceContainerRequest{}), false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.UpdateServiceHealthCheckForInstanceContainer(
             ctx, UpdateServiceHealthCheckForInstanceContainerRequest{}));
       }},
      {"UpdateServiceStatusForInstanceContainer", "PUT", "/services",
       Encoded(UpdateServiceStatusForInstanceContainerRequest{}), false,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.UpdateServiceStatusForInstanceContainer(
             ctx, UpdateServiceStatusForInstanceContainerRequest{}));
       }},
      {"StartBackup", "PUT", "/services/backup/start", Encoded(StartBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.StartBackup(ctx, StartBackupRequest{}));
       }},
      {"DoneBackup", "PUT", "/services/backup/done", Encoded(DoneBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.DoneBackup(ctx, DoneBackupRequest{}));
       }},
      {"ListForceBackup", "POST", "/services/force-backup", Encoded(ListForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.ListForceBackup(ctx, ListForceBackupRequest{}));
       }},
      {"StartForceBackup", "POST", "/services/force-backup/start",
       Encoded(StartForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.StartForceBackup(ctx, StartForceBackupRequest{}));
       }},
      {"DoneForceBackup", "POST", "/services/force-backup/done", Encoded(DoneForceBackupRequest{}),
       true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.DoneForceBackup(ctx, DoneForceBackupRequest{}));
       }},
      {"ListForceRestore", "POST", "/services/force-restore", Encoded(ListForceBackupRequest{}),
       true,
       [](APIClient& c, const Context& ctx) {
         // Sends the request type of ListForceBackup, but the answer is a JSON array, which is why
         // the test loop picks its reply by name.
         return Done(c.ServicesApi.ListForceRestore(ctx, ListForceBackupRequest{}));
       }},
      {"DoneForceRestore", "POST", "/services/force-restore/done",
       Encoded(DoneForceRestoreRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.DoneForceRestore(ctx, DoneForceRestoreRequest{}));
       }},
      {"CreateDatabaseRestore", "POST", "/services/database-restore/create",
       Encoded(CreateDatabaseForceRestoreRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.CreateDatabaseRestore(ctx, CreateDatabaseForceRestoreRequest{}));
       }},
      {"StartDatabaseRestore", "POST", "/services/database-restore/start",
       Encoded(StartDatabaseRestoreRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.StartDatabaseRestore(ctx, StartDatabaseRestoreRequest{}));
       }},
      {"DoneDatabaseRestore", "POST", "/services/database-restore/done",
       Encoded(DoneForceRestoreRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         // Shares DoneForceRestoreRequest with DoneForceRestore; the path alone tells the server
         // which kind of restore has ended.
         return Done(c.ServicesApi.DoneDatabaseRestore(ctx, DoneForceRestoreRequest{}));
       }},
      {"StartMicrovmBackup", "PUT", "/services/microvm-backup/start", Encoded(StartBackupRequest{}),
       true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.StartMicrovmBackup(ctx, StartBackupRequest{}));
       }},
      {"DoneMicrovmBackup", "PUT", "/services/microvm-backup/done", Encoded(DoneBackupRequest{}),
       true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.DoneMicrovmBackup(ctx, DoneBackupRequest{}));
       }},
      {"ListMicrovmInstanceForceBackup", "POST", "/services/microvm-force-backup",
       Encoded(ListForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.ListMicrovmInstanceForceBackup(ctx, ListForceBackupRequest{}));
       }},
      {"StartMicrovmInstanceForceBackup", "POST", "/services/microvm-force-backup/start",
       Encoded(StartForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.StartMicrovmInstanceForceBackup(ctx, StartForceBackupRequest{}));
       }},
      {"DoneMicrovmInstanceForceBackup", "POST", "/services/microvm-force-backup/done",
       Encoded(DoneForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.DoneMicrovmInstanceForceBackup(ctx, DoneForceBackupRequest{}));
       }},
      {"ListMicrovmInstanceForceRestore", "POST", "/services/microvm-force-restore",
       Encoded(ListForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.ListMicrovmInstanceForceRestore(ctx, ListForceBackupRequest{}));
       }},
      {"StartMicrovmInstanceForceRestore", "POST", "/services/microvm-force-restore/start",
       Encoded(StartForceBackupRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         // Starting a restore sends the record used for starting a backup, so the expected body
         // must be encoded from StartForceBackupRequest.
         return Done(
             c.ServicesApi.StartMicrovmInstanceForceRestore(ctx, StartForceBackupRequest{}));
       }},
      {"DoneMicrovmInstanceForceRestore", "POST", "/services/microvm-force-restore/done",
       Encoded(DoneForceRestoreRequest{}), true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.ServicesApi.DoneMicrovmInstanceForceRestore(ctx, DoneForceRestoreRequest{}));
       }},
      {"OpenSsh", "PUT", "/ssh/svc%2F1+a/ctr.1/open/ssh~_-.", std::nullopt, true,
       [](APIClient& c, const Context& ctx) {
         // The literal "open" sits between the second and third parameters, so a wrong argument
         // order would show in the target. The characters "~", "_", "-" and "." must come through
         // unescaped.
         return Done(c.SshApi.OpenSsh(ctx, "svc/1 a", "ctr.1", "ssh~_-."));
       }},
      {"CloseSsh", "PUT", "/ssh/svc%2F1+a/ctr.1/close/ssh~_-.", std::nullopt, true,
       [](APIClient& c, const Context& ctx) {
         return Done(c.SshApi.CloseSsh(ctx, "svc/1 a", "ctr.1", "ssh~_-."));
       }},
  };
}

// Walks the table with one client and one fake, checking method, target, body and headers of each
// request.
TEST(APIClientTest, EveryOperationSendsItsRequest) {
  auto fake = StartFake();
  auto client = ClientFor(*fake);
  auto cases = AllOperations();
  // Stops the test when a row is added or lost without the count being changed too.
  ASSERT_EQ(cases.size(), 43u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const OperationCase& c = cases[i];
    SCOPED_TRACE(c.name);
    // The reply has to suit the result type. The three operations whose names start with "List"
    // and end with "Restore" get an array; ListForceBackup, for example, gets an object like the
    // rest.
    const bool list = c.name.starts_with("List") && c.name.ends_with("Restore");
    fake->SetDefault({Reply::Json(list ? "[]" : "{}")});
    auto result = c.call(*client, Context::Background());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto requests = fake->Requests();
    // The fake keeps its requests across the loop, so a count of i + 1 shows that each operation
    // so far sent exactly one, without a retry.
    ASSERT_EQ(requests.size(), i + 1);
    const fake::Request& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, c.body.value_or(""));
    // Comparing optionals tells an absent header from one that is present but empty.
    EXPECT_EQ(r.Get("Content-Type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(r.Get("Accept"),
              c.decodes ? std::optional<std::string>("application/json") : std::nullopt);
    // GET rows have no body and are left out; PUT and POST must state a length even when it is
    // zero.
    if (c.method != "GET") {
      EXPECT_EQ(r.Get("Content-Length"), std::to_string(c.body.value_or("").size()));
    }
    // The client sets neither of these headers, so this guards against the HTTP layer adding its
    // own.
    EXPECT_FALSE(r.Has("User-Agent"));
    EXPECT_FALSE(r.Has("Expect"));
    // GetAll is compared with a one-element list, so a header sent twice fails as well as a
    // missing one. The two empty values must arrive as empty headers instead of being dropped.
    EXPECT_EQ(r.GetAll("X-Instance-Uuid"), std::vector<std::string>{"inst"});
    EXPECT_EQ(r.GetAll("X-Environment-Group-Uuid"), std::vector<std::string>{""});
    EXPECT_EQ(r.GetAll("X-Signature"), std::vector<std::string>{""});
  }
}

TEST(APIClientTest, SendsBodyBytesAndCanonicalHeaders) {
  auto fake = StartFake();
  // An answer without a body is enough, because this operation decodes none.
  fake->Route("PUT", "/services", Reply::Status("204 No Content"));
  // The first two names are distinct map keys that share one canonical form. Upper case sorts
  // before lower case, so "sig" is sent ahead of "second", the order checked below.
  auto client = ClientFor(*fake, {{"X-Signature", "sig"},
                                  {"x-signature", "second"},
                                  {"x-jwt-token", ""},
                                  {"x-job-id", "job-1"},
                                  {"x-job-name", "service_deployment"}});
  UpdateServiceStatusForInstanceContainerRequest request;
  request.ContainerId = "web<1>";
  request.Success = true;
  auto result =
      client->ServicesApi.UpdateServiceStatusForInstanceContainer(Context::Background(), request);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  fake::Request r = fake->Requests().back();
  EXPECT_EQ(r.body, "{\"containerId\":\"web\\u003c1\\u003e\",\"success\":true}\n");
  EXPECT_EQ(r.GetAll("X-Signature"), (std::vector<std::string>{"sig", "second"}));
  std::vector<std::string> names;
  // Collects the names as received and compares them exactly, so a header in the wrong case fails
  // here.
  for (const auto& header : r.headers) names.push_back(header.name);
  for (const char* name : {"X-Jwt-Token", "X-Job-Id", "X-Job-Name"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(r.Get("X-Jwt-Token"), "");
}

// Serves each reply to two operations: GetSecret, which decodes its answer, and
// UpdateInstanceInitStatus, which ignores it. This separates failures caused by the status from
// failures caused by the content.
TEST(APIClientTest, AnswerHandling) {
  auto fake = StartFake();
  auto client = ClientFor(*fake);
  // The key starts with a capital here and with a small letter in the "undecodable" row, yet both
  // must reach the same field.
  const std::string secrets_json = R"({"DecryptedSecrets":{"s1":{"password":"p"}}})";
  const std::string secrets_xml =
      "<GetSecretResponse><DecryptedSecrets></DecryptedSecrets></GetSecretResponse>";
  // The error is compared as a prefix, so "json: cannot decode" covers a longer message. The last
  // column is false for the 304, 503 and 418 rows alone, since a status of 300 or more fails
  // whether or not a result is wanted.
  struct Case {
    std::string name;
    Reply reply;
    std::string error;       // empty: success
    bool secret_decoded;     // the answer's s1.password is "p"
    bool without_result_ok;  // the same answer to an operation that ignores its answer
  } cases[] = {
      {"204 is an empty result", Reply::Status("204 No Content"), "", false, true},
      {"json", Reply::Json(secrets_json), "", true, true},
      {"json with charset", Typed("application/json; charset=utf-8", secrets_json), "", true, true},
      {"vendor json", Typed("application/vnd.kestovan.v1+json", secrets_json), "", true, true},
      {"text/plain", Reply::Text("{}"), "undefined response type", false, true},
      {"no content type", Typed(std::nullopt, "{}"), "undefined response type", false, true},
      {"problem+json is not json", Typed("application/problem+json", "{}"),
       "undefined response type", false, true},
      {"xml", Typed("text/xml", secrets_xml), "", false, true},
      {"undecodable", Reply::Json("{\"decryptedSecrets\": 5}"), "json: cannot decode", false, true},
      {"304", Reply::Status("304 Not Modified"), "304 Not Modified", false, false},
      {"503 keeps its body", Reply::Json("{\"why\":\"busy\"}", "503 Service Unavailable"),
       "503 Service Unavailable", false, false},
      {"own reason phrase", Reply::Status("418 Short And Stout"), "418 Short And Stout", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->Route("POST", "/secrets", c.reply);
    fake->Route("PUT", "/instances", c.reply);
    // Fresh for each row, so an api_error left by an earlier row cannot satisfy or break the
    // checks below.
    CallInfo info;
    auto secret = client->SecretsApi.GetSecret(Context::Background(), GetSecretRequest{}, &info);
    if (c.error.empty()) {
      ASSERT_TRUE(secret.has_value()) << secret.error().message();
      EXPECT_FALSE(info.api_error.has_value());
      if (c.secret_decoded) {
        ASSERT_TRUE(secret->DecryptedSecrets.has_value());
        EXPECT_EQ(secret->DecryptedSecrets->at("s1").at("password"), "p");
      }
    } else {
      ASSERT_FALSE(secret.has_value());
      EXPECT_TRUE(secret.error().message().starts_with(c.error)) << secret.error().message();
      // The returned error carries just the text. The body of the answer is available through
      // CallInfo, also for a 2xx answer that could not be decoded.
      ASSERT_TRUE(info.api_error.has_value());
      EXPECT_EQ(info.api_error->Error(), secret.error().message());
      EXPECT_EQ(info.api_error->Body(), c.reply.body);
      EXPECT_TRUE(info.api_error->Model().is_null());
      // A refused status is known by its code, an unreadable answer has none.
      EXPECT_EQ(secret.error().HttpStatus(),
                info.response->status >= 300 ? info.response->status : 0);
    }
    // Expected for successes and failures alike, because Send stores the answer before it looks at
    // the status.
    ASSERT_TRUE(info.response.has_value());
    auto status = client->InstancesApi.UpdateInstanceInitStatus(Context::Background(),
                                                                UpdateInstanceStatusRequest{});
    // With no result wanted, Call returns before looking at the content type or the body. A
    // "text/plain" answer that fails GetSecret is therefore a success here.
    EXPECT_EQ(status.has_value(), c.without_result_ok);
  }
}

// Checks that an XML answer fills the same record as a JSON one, with a charset suffix on the
// content type, and that a body the XML decoder rejects is reported with its text intact.
TEST(APIClientTest, XmlAnswers) {
  auto fake = StartFake();
  auto client = ClientFor(*fake);
  fake->Route("PUT", "/services/backup/start",
              Typed("application/xml; charset=utf-8",
                    "<StartBackupResponse><BackupHistoryUuid>h-1</BackupHistoryUuid>"
                    "</StartBackupResponse>"));
  auto started = client->ServicesApi.StartBackup(Context::Background(), StartBackupRequest{});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->BackupHistoryUuid, "h-1");
  // XML is tested first: a type naming both is read as XML.
  fake->Route("PUT", "/services/backup/start", Typed("text/xml+json", "not xml"));
  CallInfo info;
  auto broken = client->ServicesApi.StartBackup(Context::Background(), StartBackupRequest{}, &info);
  // The status is a success, so this failure can come from the decoder alone.
  ASSERT_FALSE(broken.has_value());
  ASSERT_TRUE(info.api_error.has_value());
  EXPECT_EQ(info.api_error->Body(), "not xml");
}

TEST(APIClientTest, ListAnswers) {
  auto fake = StartFake();
  auto client = ClientFor(*fake);
  // Four ways to say "no items". "[]" and "null" go through the JSON decoder, while an empty body
  // makes Call return an empty result before it considers the content type.
  for (Reply reply :
       {Reply::Json("[]"), Reply::Json("null"), Reply::Json(""), Reply::Status("204 No Content")}) {
    SCOPED_TRACE(reply.body);
    fake->Route("POST", "/services/force-restore", reply);
    auto list =
        client->ServicesApi.ListForceRestore(Context::Background(), ListForceBackupRequest{});
    ASSERT_TRUE(list.has_value()) << list.error().message();
    EXPECT_TRUE(list->empty());
  }
  // The two items spell the key as "status" and "STATUS"; both must fill the Status field, and the
  // items must keep their order.
  fake->Route("POST", "/services/force-restore",
              Reply::Json(R"([{"status":"PENDING"},{"STATUS":"DONE"}])"));
  auto list = client->ServicesApi.ListForceRestore(Context::Background(), ListForceBackupRequest{});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Status, "PENDING");
  EXPECT_EQ((*list)[1].Status, "DONE");
}

// First follows a redirect within the fake, then refuses one to a second server. The token header
// is set so the test can see where it travels.
TEST(APIClientTest, RedirectsStayWithTheOrchestrator) {
  auto fake = StartFake();
  auto elsewhere = StartFake();
  // The second server would answer with success, so a redirect wrongly followed would make the
  // call succeed and fail the test.
  elsewhere->SetDefault({Reply::Json("{}")});
  auto client = ClientFor(*fake, {{"X-Signature", "sig"}, {"x-jwt-token", "token"}});
  // A relative location stays on the same origin. Status 307 requires the method and body to be
  // repeated, which is why the second request must be a POST with an identical body.
  fake->Route("POST", "/secrets", Reply::Redirect("/secrets-moved", "307 Temporary Redirect"));
  fake->Route("POST", "/secrets-moved", Reply::Json(R"({"decryptedSecrets":{}})"));
  auto moved = client->SecretsApi.GetSecret(Context::Background(), GetSecretRequest{});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  auto requests = fake->Requests();
  // The original request and the one to the new path.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/secrets-moved");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].Get("X-Jwt-Token"), "token");

  // Both servers use the loopback address, so this location must count as foreign because of its
  // port.
  fake->Route("POST", "/secrets", Reply::Redirect(elsewhere->Url() + "/secrets"));
  auto refused = client->SecretsApi.GetSecret(Context::Background(), GetSecretRequest{});
  ASSERT_FALSE(refused.has_value());
  // The redirect answer itself comes back, and Send treats any status from 300 up as a failure
  // whose text is the status line.
  EXPECT_EQ(refused.error().message(), "302 Found");
  // No request at all reached the other server, hence no token either.
  EXPECT_EQ(elsewhere->RequestCount(), 0u);
}

// The background context has no deadline of its own, so the one-second limit set by Environment
// has to end this call.
TEST(APIClientTest, HungOrchestratorHitsTheTimeLimit) {
  auto fake = StartFake();
  fake->Route("PUT", "/instances", Reply::Hang());
  auto client = ClientFor(*fake);
  auto result = client->InstancesApi.UpdateInstanceInitStatus(Context::Background(),
                                                              UpdateInstanceStatusRequest{});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(Context::DeadlineExceeded())) << result.error().message();
  // Lets go of the held request before the fake is destroyed at the end of the test.
  fake->ReleaseHung();
}

// Each row spoils one part of the address: the scheme, a path added to the host, a user name in
// front of it, or an empty host.
TEST(APIClientTest, RefusesUnusableOrchestratorUrls) {
  auto fake = StartFake();
  struct Case {
    std::string scheme, host, error;
  } cases[] = {
      {"ftp", fmt::format("127.0.0.1:{}", fake->Port()), "unsupported protocol scheme \"ftp\""},
      {"http", fmt::format("127.0.0.1:{}/prefix", fake->Port()), "invalid host"},
      {"http", fmt::format("user@127.0.0.1:{}", fake->Port()), "invalid host"},
      {"http", "", "invalid host \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Built directly, because ClientFor fixes the scheme and takes the host from the fake.
    APIClient client(Configuration{.Host = c.host, .Scheme = c.scheme});
    auto result = client.InstancesApi.UpdateInstanceInitStatus(Context::Background(),
                                                               UpdateInstanceStatusRequest{});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
  }
  // Three of the rows name the fake's own port, so a request that slipped past the checks could
  // show up in this count.
  EXPECT_EQ(fake->RequestCount(), 0u);
}

// A value that makes a path segment "..", "." or nothing would send the call (and its token)
// to another route.
TEST(APIClientTest, RefusesDotAndEmptyPathSegments) {
  auto fake = StartFake();
  auto client = ClientFor(*fake);
  struct Case {
    std::string_view service, container;
  };
  // Puts a bad value in either position. For "svc" with an empty container the path is
  // "/services/svc//done-container-cron", whose third segment is empty.
  const Case cases[] = {{"svc", ".."}, {"..", "ctr"}, {"svc", "."}, {"", "ctr"}, {"svc", ""}};
  for (const Case& c : cases) {
    auto result = client->ServicesApi.DoneContainerCron(Context::Background(), c.service,
                                                        c.container, UpdateCronHistoryRequest{});
    ASSERT_FALSE(result.has_value()) << c.service << "/" << c.container;
    // The prefix ends before the first parameter, so one check fits all rows.
    EXPECT_TRUE(result.error().message().starts_with("refusing to send PUT \"/services/"))
        << result.error().message();
  }
  // Here the parameter ends the path, so an empty value leaves a trailing slash. The full message
  // is compared to pin its wording and the quoted path.
  auto byWorker =
      client->EnvironmentsApi.ListEnvironmentGroupServerInitsByWorker(Context::Background(), "");
  ASSERT_FALSE(byWorker.has_value());
  EXPECT_EQ(byWorker.error().message(),
            "refusing to send GET \"/environments/worker/\": a path segment is empty, \".\" or "
            "\"..\"");
  EXPECT_EQ(fake->RequestCount(), 0u);
}

TEST(APIClientTest, FloatThatCannotBeSentSendsNothing) {
  auto fake = StartFake();
  auto client = ClientFor(*fake);
  DoneBackupRequest request;
  // JSON has no way to write infinity, so EncodeJson fails and Call returns that error before
  // reaching Send.
  request.BackupSizeBytes = std::numeric_limits<float>::infinity();
  auto result = client->ServicesApi.DoneBackup(Context::Background(), request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fake->RequestCount(), 0u);
}

}  // namespace
}  // namespace kestovan::openapi
