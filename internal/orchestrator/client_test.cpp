/*
 * Drives the Client facade against a fake orchestrator and checks what arrives there: method,
 * encoded path, headers, body and number of requests. A global environment prepares the process
 * once (request time limit, data directory, metadata), then the fixture starts a new fake for each
 * test and points the process-wide settings at it. One table-driven test sends the operations that
 * return a result through the same checks; the tests after it cover what the table can't show,
 * such as merged bodies, token replacement, log lines, the status cache and the time limit.
 * Settings, environment variables and the status cache are shared by the whole process, so tests
 * must restore them or avoid each other's values.
 */
#include "internal/orchestrator/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "internal/metadata/job_id.hpp"
#include "internal/metadata/settings.hpp"
#include "internal/orchestrator/identity.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::orchestrator {
namespace {

using fake::FakeOrchestrator;
using fake::Reply;

// Process-wide preparation that gtest runs once before the first test. It can't live in the
// fixture, because the request time limit is read a single time and a later change would have no
// effect.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("KESTOVAN_REQUEST_TIMEOUT_SECONDS", "1", 1);  // read once, on first use
    // The directory has to exist before its path can be exported, and the variable is in place
    // before metadata::Init() runs.
    data_dir_ = std::make_unique<test_support::TempDir>("orchestrator-client-test");
    setenv("KESTOVAN_DATA_DIR", data_dir_->path().c_str(), 1);
    metadata::Init();
  }
  // Gives up the directory at the end of the test run instead of leaving it to the destruction of
  // the environment object, which gtest controls.
  void TearDown() override { data_dir_.reset(); }

 private:
  // Held by pointer because the directory is created in SetUp, not when the environment object is
  // constructed during static initialisation.
  std::unique_ptr<test_support::TempDir> data_dir_;
};
// The variable exists for its initialiser, which registers the environment before main can start
// the tests. gtest takes ownership of the object, so there must be no delete for this new.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment());

using test_support::LogCapture;

// Gives a test its own fake orchestrator with an empty request record and known identity settings.
// Tests may change the settings freely, since the next SetUp writes them again.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeOrchestrator::Start();
    // A fatal assertion, so that a failed start leaves SetUp before the result is dereferenced.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    fake_ = std::move(*started);
    SetOrchestratorUrl(fake_->Url());
    SetInstanceUuid("instance-1");
    SetEnvironmentGroupUuid("group-1");
    // Deliberately empty: the table test expects an X-Signature header with an empty value, not a
    // missing header.
    SetSignature("");
    // The token sources have distinct values (store-token, request-token, arg-token,
    // caller-token), so the value that arrives tells which source a method used.
    SetJWT("store-token");
  }
  // Clears the token alone; the other settings keep their last values until the next SetUp
  // replaces them.
  void TearDown() override { SetJWT(""); }

  // Owned by the fixture, so its routes, default answer and request count don't carry over to the
  // next test.
  std::unique_ptr<FakeOrchestrator> fake_;
  Client client_;
};

// Drops the value of a result and keeps its success or error, so that methods with different
// answer types fit the single signature of FacadeCase::call.
template <class T>
Result<> Done(const Result<T>& result) {
  // Passes the error itself on, not just its text: the table test still asks it
  // Is(Context::Canceled()) afterwards.
  if (!result) return Fail(result.error());
  return {};
}

// Spelled in lower case as callers do, while the table expects X-Jwt-Token and X-Job-Id at the
// server. The id job-7 differs from the job-9 stored for container ctr-1, so the two sources can't
// be confused.
Headers CallerHeaders() { return {{"x-jwt-token", "caller-token"}, {"x-job-id", "job-7"}}; }

// For the methods that take their token from the request; the expected header is then
// request-token although the store holds another one.
openapi::UpdateInstanceStatusRequest WithJwt() {
  openapi::UpdateInstanceStatusRequest request;
  request.Jwt = "request-token";
  return request;
}

// The uuid holds a slash and a space on purpose: both must be escaped in the path, giving
// svc%2F1+a, or the slash would split the segment in two.
openapi::ListServicesResponseService CronService() {
  openapi::ListServicesResponseService service;
  service.ServiceUuid = "svc/1 a";
  return service;
}

// The default container is the one for which the table test stores a job id. Other tests pass an
// empty name or one without a stored id to reach the early exits.
openapi::ServiceDeploymentCronHistory CronEntry(std::string container = "ctr-1") {
  openapi::ServiceDeploymentCronHistory entry;
  entry.ContainerId = std::move(container);
  return entry;
}

// One row of the table: the call to make and the request it must cause. The target is compared as
// a whole string, so it has to be written in its escaped form.
struct FacadeCase {
  std::string name;
  std::string method;
  std::string target;
  // Names must be spelled exactly X-Jwt-Token, X-Job-Id or X-Job-Name. The check compares them
  // case-sensitively and looks at those three alone, so a row with another name or spelling would
  // have that entry ignored.
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers expected
  bool own;  // sent even when the caller's context has ended
  // Receives the context under test. Methods without a context parameter ignore it, which is why
  // the lambdas mark it maybe_unused.
  std::function<Result<>(const Client&, const Context&)> call;
};

// Builds the table, one row per Client method that returns a result.
// UpdateOrchestratorStatusIfNeeded is absent because it returns nothing and its sending depends on
// earlier reports; it has its own test. A new method needs a row here and a higher count in the
// test that runs the table.
std::vector<FacadeCase> AllMethods() {
  return {
      {"ClaimEnvironmentGroupServerInit",
       "PUT",
       "/environments/claim",
       {{"X-Jwt-Token", "store-token"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.ClaimEnvironmentGroupServerInit(openapi::ClaimEnvironmentGroupServerInitRequest{}));
       }},
      {"ListEnvironmentGroupServerInitsByWorker",
       "GET",
       "/environments/worker/worker%2F1+a",
       {{"X-Jwt-Token", "store-token"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // The slash becomes %2F and the space a plus sign, so the worker id stays one path
         // segment.
         return Done(c.ListEnvironmentGroupServerInitsByWorker("worker/1 a"));
       }},
      {"UpdateDnsCertbotJob",
       "POST",
       "/environments/certbot",
       {},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // Takes a context and is still marked own: the cancelled one passed here must not stop
         // the report.
         return Done(c.UpdateDnsCertbotJob(ctx, openapi::UpdateDnsCertbotJobRequest{}));
       }},
      {"UpdateEnvironmentGroupServerInitStatus",
       "PUT",
       "/environments/environmentGroupServerInitStatus",
       {{"X-Jwt-Token", "request-token"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // The outcome is empty, so nothing is merged and the row looks at routing and token
         // alone; the merge rules have their own test.
         return Done(c.UpdateEnvironmentGroupServerInitStatus(WithJwt(), EnvironmentServerInfo{}));
       }},
      {"UpdateEnvironmentDeleteStatus",
       "PUT",
       "/environments/environmentGroupServerStopStatus",
       {{"X-Jwt-Token", "request-token"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.UpdateEnvironmentDeleteStatus(WithJwt()));
       }},
      {"UpdateMonitoringJobStatus",
       "POST",
       "/environments/monitoring",
       {},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.UpdateMonitoringJobStatus(openapi::UpdateMonitoringStatusRequest{}));
       }},
      {"UpdateSpireTrustBundle",
       "PUT",
       "/environments/spireTrustBundle",
       {},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.UpdateSpireTrustBundle(openapi::UpdateSpireTrustBundleRequest{}));
       }},
      {"UpdateInstanceStatus",
       "PUT",
       "/instances",
       {},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // Logs parse failures for whichever INSTANCE_ variables are unset, but still sends, so
         // the row doesn't depend on the environment.
         return Done(c.UpdateInstanceStatus(ctx, openapi::UpdateInstanceStatusRequest{}));
       }},
      {"UpdateLoadBalancerInstanceInitStatus",
       "PUT",
       "/load-balancers",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.UpdateLoadBalancerInstanceInitStatus(ctx, openapi::UpdateInstanceStatusRequest{}));
       }},
      {"GetSecret",
       "POST",
       "/secrets",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.GetSecret(ctx, openapi::GetSecretRequest{}));
       }},
      {"TriggerWorkerReady",
       "PUT",
       "/services/relocate-empty-replicas",
       {{"X-Jwt-Token", "arg-token"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // The token comes from the argument, so arg-token must win over the store-token that is
         // also available.
         return Done(c.TriggerWorkerReady("arg-token"));
       }},
      {"StartContainerCron",
       "PUT",
       "/services/svc%2F1+a/ctr-1/start-container-cron",
       {{"X-Jwt-Token", "store-token"}, {"X-Job-Id", "job-9"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // Takes no headers from the caller: job-9 is read from the id stored for ctr-1 before the
         // table runs, and the token comes from the store.
         return Done(c.StartContainerCron(CronService(), CronEntry()));
       }},
      {"DoneContainerCron",
       "PUT",
       "/services/svc%2F1+a/ctr.1/done-container-cron",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // Unlike the start call, this one takes token and job id from the caller's headers, hence
         // job-7. The dot in ctr.1 must come through unescaped.
         return Done(c.DoneContainerCron("svc/1 a", "ctr.1", openapi::UpdateCronHistoryRequest{},
                                         CallerHeaders()));
       }},
      {"UpdateServiceHealthCheck",
       "PUT",
       "/services/health-check",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.UpdateServiceHealthCheck(
             ctx, openapi::UpdateServiceHealthCheckForInstanceContainerRequest{}, CallerHeaders()));
       }},
      {"UpdateServiceStatus",
       "PUT",
       "/services",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.UpdateServiceStatus(
             ctx, openapi::UpdateServiceStatusForInstanceContainerRequest{}, CallerHeaders()));
       }},
      {"OpenSsh",
       "PUT",
       "/ssh/svc%2F1+a/ctr.1/open/ssh~_-.",
       {{"X-Jwt-Token", "arg-token"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // The last argument consists of letters and the marks ~ _ - . which must reach the path
         // unchanged, next to a service uuid that does need escaping.
         return Done(c.OpenSsh("arg-token", "svc/1 a", "ctr.1", "ssh~_-."));
       }},
      {"CloseSsh",
       "PUT",
       "/ssh/svc%2F1+a/ctr.1/close/ssh~_-.",
       {{"X-Jwt-Token", "arg-token"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.CloseSsh("arg-token", "svc/1 a", "ctr.1", "ssh~_-."));
       }},
      {"StartServiceBackup",
       "PUT",
       "/services/backup/start",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // The start of a backup is sent even for a cancelled caller, while DoneServiceBackup in
         // the next row follows the caller's context.
         return Done(c.StartServiceBackup(ctx, openapi::StartBackupRequest{}, CallerHeaders()));
       }},
      {"DoneServiceBackup",
       "PUT",
       "/services/backup/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.DoneServiceBackup(ctx, openapi::DoneBackupRequest{}, CallerHeaders()));
       }},
      {"ListForceBackup",
       "POST",
       "/services/force-backup",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.ListForceBackup(ctx, openapi::ListForceBackupRequest{}));
       }},
      {"StartForceBackup",
       "POST",
       "/services/force-backup/start",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.StartForceBackup(ctx, openapi::StartForceBackupRequest{}, CallerHeaders()));
       }},
      {"DoneForceBackup",
       "POST",
       "/services/force-backup/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.DoneForceBackup(ctx, openapi::DoneForceBackupRequest{}, CallerHeaders()));
       }},
      {"ListForceRestore",
       "POST",
       "/services/force-restore",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // Answered with a JSON array, not an object; the test recognises such rows by their
         // names.
         return Done(c.ListForceRestore(ctx, openapi::ListForceBackupRequest{}));
       }},
      {"DoneForceRestore",
       "POST",
       "/services/force-restore/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.DoneForceRestore(ctx, openapi::DoneForceRestoreRequest{}, CallerHeaders()));
       }},
      {"CreateDatabaseRestore",
       "POST",
       "/services/database-restore/create",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.CreateDatabaseRestore(ctx, openapi::CreateDatabaseForceRestoreRequest{},
                                             CallerHeaders()));
       }},
      {"StartDatabaseRestore",
       "POST",
       "/services/database-restore/start",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.StartDatabaseRestore(ctx, openapi::StartDatabaseRestoreRequest{}, CallerHeaders()));
       }},
      {"DoneDatabaseRestore",
       "POST",
       "/services/database-restore/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.DoneDatabaseRestore(ctx, openapi::DoneForceRestoreRequest{}, CallerHeaders()));
       }},
      {"StartMicrovmBackup",
       "PUT",
       "/services/microvm-backup/start",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       true,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // Same context rule as StartServiceBackup. StartInstanceBackup further down differs: it
         // follows the caller's context.
         return Done(c.StartMicrovmBackup(ctx, openapi::StartBackupRequest{}, CallerHeaders()));
       }},
      {"DoneMicrovmBackup",
       "PUT",
       "/services/microvm-backup/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.DoneMicrovmBackup(ctx, openapi::DoneBackupRequest{}, CallerHeaders()));
       }},
      {"ListMicrovmForceBackup",
       "POST",
       "/services/microvm-force-backup",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.ListMicrovmForceBackup(ctx, openapi::ListForceBackupRequest{}));
       }},
      {"StartMicrovmForceBackup",
       "POST",
       "/services/microvm-force-backup/start",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.StartMicrovmForceBackup(ctx, openapi::StartForceBackupRequest{}, CallerHeaders()));
       }},
      {"DoneMicrovmForceBackup",
       "POST",
       "/services/microvm-force-backup/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.DoneMicrovmForceBackup(ctx, openapi::DoneForceBackupRequest{}, CallerHeaders()));
       }},
      {"ListMicrovmForceRestore",
       "POST",
       "/services/microvm-force-restore",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.ListMicrovmForceRestore(ctx, openapi::ListForceBackupRequest{}));
       }},
      {"StartMicrovmForceRestore",
       "POST",
       "/services/microvm-force-restore/start",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.StartMicrovmForceRestore(ctx, openapi::StartForceBackupRequest{}, CallerHeaders()));
       }},
      {"DoneMicrovmForceRestore",
       "POST",
       "/services/microvm-force-restore/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.DoneMicrovmForceRestore(ctx, openapi::DoneForceRestoreRequest{}, CallerHeaders()));
       }},
      {"StartInstanceBackup",
       "PUT",
       "/instances/backup/start",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.StartInstanceBackup(ctx, openapi::StartInstanceBackupRequest{}, CallerHeaders()));
       }},
      {"DoneInstanceBackup",
       "PUT",
       "/instances/backup/done",
       {{"X-Jwt-Token", "caller-token"}, {"X-Job-Id", "job-7"}},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(
             c.DoneInstanceBackup(ctx, openapi::DoneInstanceBackupRequest{}, CallerHeaders()));
       }},
      {"ListInstanceForceBackup",
       "GET",
       "/instances/force-backup",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // Sent as GET, whereas the other force-backup lists in this table are POST because they
         // carry a request body.
         return Done(c.ListInstanceForceBackup(ctx));
       }},
      {"StartInstanceForceBackup",
       "POST",
       "/instances/force-backup/start",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.StartInstanceForceBackup(ctx));
       }},
      {"DoneInstanceForceBackup",
       "POST",
       "/instances/force-backup/done",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.DoneInstanceForceBackup(ctx, openapi::DoneInstanceForceBackupRequest{}));
       }},
      {"ListInstanceForceRestore",
       "POST",
       "/instances/force-restore",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         // A POST although it takes no request record, unlike ListInstanceForceBackup above. The
         // method is part of what the row pins down.
         return Done(c.ListInstanceForceRestore(ctx));
       }},
      {"DoneInstanceForceRestore",
       "POST",
       "/instances/force-restore/done",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.DoneInstanceForceRestore(ctx, openapi::DoneInstanceForceBackupRequest{}));
       }},
      {"ListPersistentSharedVolumes",
       "GET",
       "/instances/persistent-shared-volumes",
       {},
       false,
       [](const Client& c, [[maybe_unused]] const Context& ctx) {
         return Done(c.ListPersistentSharedVolumes(ctx));
       }},
  };
}

// Runs each row with an already cancelled context first. Own methods must succeed with it; the
// others must fail without sending and are then called again with a live context. Either way
// exactly one request may arrive, which is then compared with the row.
TEST_F(FacadeTest, EveryMethodSendsItsOperationWithItsHeadersAndContext) {
  // Needed by the StartContainerCron row, which fails without a stored job id for ctr-1.
  ASSERT_TRUE(metadata::SetContainerJobId("ctr-1", "job-9").has_value());
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cases = AllMethods();
  // Fails when a row is added or lost without a matching change here, so the table can't shrink
  // unnoticed.
  ASSERT_EQ(cases.size(), 43u);
  for (const FacadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks the rows whose answer is decoded from an array: ListForceRestore,
    // ListMicrovmForceRestore and ListInstanceForceRestore.
    // ListEnvironmentGroupServerInitsByWorker also returns a vector, but its name ends in Worker,
    // so it is answered with an object.
    const bool list = c.name.starts_with("List") && c.name.ends_with("Restore");
    fake_->SetDefault({Reply::Json(list ? "[]" : "{}")});
    // Taken before the first call, so that a request sent under the cancelled context would count
    // as well.
    const size_t before = fake_->RequestCount();
    auto result = c.call(client_, cancelled);
    if (!c.own) {
      // The caller's context governs: an ended one sends nothing.
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Is(Context::Canceled())) << result.error().message();
      EXPECT_EQ(fake_->RequestCount(), before);
      result = c.call(client_, Context::Background());
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // Exactly one more request: this also shows that a successful call isn't sent twice.
    ASSERT_EQ(fake_->RequestCount(), before + 1);
    // Kept as a copy, so it doesn't depend on how long the list returned by Requests() lives.
    const fake::Request r = fake_->Requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // GetAll is compared with a one-element list, so a header sent twice fails as surely as a
    // missing one.
    EXPECT_EQ(r.GetAll("X-Instance-Uuid"), std::vector<std::string>{"instance-1"});
    EXPECT_EQ(r.GetAll("X-Environment-Group-Uuid"), std::vector<std::string>{"group-1"});
    // One element holding an empty string means present but empty; an absent header would give an
    // empty list.
    EXPECT_EQ(r.GetAll("X-Signature"), std::vector<std::string>{""});
    // Checks the three names for every row, including those the row doesn't list. For
    // UpdateDnsCertbotJob the expected lists are empty, so a stray token or job id fails the test.
    for (const char* name : {"X-Jwt-Token", "X-Job-Id", "X-Job-Name"}) {
      std::vector<std::string> expected;
      for (const auto& [n, v] : c.headers) {
        if (n == name) expected.push_back(v);
      }
      EXPECT_EQ(r.GetAll(name), expected) << name;
    }
  }
}

// Covers a URL that can't be split and one that can, looking at the client's configuration without
// sending anything.
TEST_F(FacadeTest, ClientBuildingFromTheOrchestratorUrl) {
  SetOrchestratorUrl("127.0.0.1:1");
  auto none = GetOrchestratorClient();
  ASSERT_FALSE(none.has_value());
  // The method must hand on the builder's error with its text unchanged, so both messages are
  // compared with each other, not with a fixed string.
  EXPECT_EQ(Done(client_.GetSecret(Context::Background(), {})).error().message(),
            none.error().message());

  SetOrchestratorUrl("https://orchestrator.example:8443");
  // One header replaces an identity header and one is new, to show both effects of laying the
  // caller's map over the base.
  auto client = GetOrchestratorClient({{"X-Signature", "replaced"}, {"x-job-name", "n"}});
  ASSERT_TRUE(client.has_value());
  const openapi::Configuration& config = (*client)->GetConfig();
  EXPECT_EQ(config.Scheme, "https");
  // The port stays part of the host; only the text up to and including :// is split off.
  EXPECT_EQ(config.Host, "orchestrator.example:8443");
  EXPECT_EQ(config.BasePath, "");
  EXPECT_EQ(config.UserAgent, "");
  // Compares the whole map, so it also proves that the builder adds no token by itself, although
  // the store holds store-token. The caller's x-job-name keeps its lower-case spelling at this
  // stage.
  EXPECT_EQ(config.DefaultHeader,
            (std::map<std::string, std::string>{{"X-Environment-Group-Uuid", "group-1"},
                                                {"X-Instance-Uuid", "instance-1"},
                                                {"X-Signature", "replaced"},
                                                {"x-job-name", "n"}}));
}

// Sets the four resource variables row by row and checks which request fields they replace, how
// fractions are cut and how many failures are logged.
TEST_F(FacadeTest, InstanceStatusTakesResourcesFromTheEnvironment) {
  fake_->Route("PUT", "/instances", Reply::Status("204 No Content"));
  // The order matters: position i here belongs to values[i] in each row.
  const char* names[] = {"INSTANCE_CPU_CORES", "INSTANCE_CPU_MHZ", "INSTANCE_MEMORY_GB",
                         "INSTANCE_STORAGE_GB"};
  // Cores parse as a whole number: +8 gives 8, but 8.0 and 2147483648 (one above the int32
  // maximum) fail. The others accept fractions and drop them, so 15.6 gives 15. 15.99999999 gives
  // 16, as it does when rounded to single precision before the cut, and 1e39, too large for single
  // precision, fails. -0.5 becomes 0, and a zero field is left out of the body.
  struct Case {
    std::vector<const char*> values;  // nullptr: unset
    std::string body_fields;          // the resource keys of the body
    // Failures out of four variables; an unset or empty one counts too.
    size_t failed_parses;
  } cases[] = {
      {{"8", "2400.7", "15.6", "99.99"},
       R"("cpuCores":8,"cpuMhz":2400,"memoryGiB":15,"storageGiB":99)",
       0},
      {{"+8", "15.99999999", "3.9", "-0.5"}, R"("cpuCores":8,"cpuMhz":16,"memoryGiB":3)", 0},
      {{"8.0", " 4", "1e10", "nan"}, R"("cpuCores":1,"cpuMhz":2,"memoryGiB":3,"storageGiB":4)", 4},
      {{nullptr, "", "inf", "1e39"}, R"("cpuCores":1,"cpuMhz":2,"memoryGiB":3,"storageGiB":4)", 4},
      {{"2147483648", "+-1", "0x10", "1e3"},
       R"("cpuCores":1,"cpuMhz":2,"memoryGiB":3,"storageGiB":1000)",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_fields);
    for (int i = 0; i < 4; ++i) {
      if (c.values[i]) {
        setenv(names[i], c.values[i], 1);
      } else {
        // Removes what an earlier row set; otherwise the nullptr case would see the previous
        // value.
        unsetenv(names[i]);
      }
    }
    openapi::UpdateInstanceStatusRequest request;
    // The caller's values 1 to 4 are what the body must show when a variable doesn't parse, and
    // differ from each other so that swapped fields would be noticed.
    request.CpuCores = 1;
    request.CpuMhz = 2;
    request.MemoryGiB = 3;
    request.StorageGiB = 4;
    request.Jwt = "j";
    // Created anew in each round before the call, so the count below covers this row alone.
    LogCapture logs;
    ASSERT_TRUE(client_.UpdateInstanceStatus(Context::Background(), request).has_value());
    // Matching up to the jwt key proves that nothing else stands between. In the -0.5 row this is
    // what shows storageGiB to be missing rather than merely unchecked.
    EXPECT_TRUE(fake_->Requests().back().body.starts_with("{" + c.body_fields + ",\"jwt\""))
        << fake_->Requests().back().body;
    size_t failed = 0;
    for (const auto& line : logs.Lines()) {
      if (line.starts_with("[Orchestrator] Failed to parse INSTANCE_")) ++failed;
    }
    EXPECT_EQ(failed, c.failed_parses) << logs.Joined();
  }
  // Repeats one failure to pin down the full log text. The other three variables still hold the
  // last row's values, two of which fail as well, so taking the front line also shows that the
  // cores are read first.
  setenv("INSTANCE_CPU_CORES", "8.0", 1);
  LogCapture logs;
  ASSERT_TRUE(client_.UpdateInstanceStatus(Context::Background(), {}).has_value());
  EXPECT_EQ(logs.Lines().front(),
            "[Orchestrator] Failed to parse INSTANCE_CPU_CORES envvar (8.0): parsing \"8.0\": "
            "invalid syntax");
  // The environment belongs to the process, so the variables are removed before other tests run.
  for (const char* name : names) unsetenv(name);
}

TEST_F(FacadeTest, InstanceStatusFailureIsLoggedAndReturned) {
  fake_->Route("PUT", "/instances", Reply::Status("503 Service Unavailable"));
  openapi::UpdateInstanceStatusRequest request;
  request.EnvironmentGroupUuid = "g";
  request.InstanceUuid = "i";
  // A recognisable token in the body, used below to show that neither it nor the stored token
  // reaches the log.
  request.Jwt = "secret-jwt-in-body";
  LogCapture logs;
  auto result = client_.UpdateInstanceStatus(Context::Background(), request);
  ASSERT_FALSE(result.has_value());
  // The last line is compared because lines about unparsed INSTANCE_ variables come before it.
  EXPECT_EQ(logs.Lines().back(),
            "[Orchestrator] Failed to update instance init status for environment group g - "
            "instance i: 503 Service Unavailable");
  EXPECT_EQ(logs.Joined().find("secret-jwt-in-body"), std::string::npos);
  EXPECT_EQ(logs.Joined().find("store-token"), std::string::npos);
}

// Sends the same caller's report with three different outcomes and compares the whole body, so a
// field that is wrongly kept, replaced or added shows up.
TEST_F(FacadeTest, ServerOutcomeMergesIntoTheReport) {
  fake_->Route("PUT", "/environments/environmentGroupServerInitStatus",
               Reply::Status("204 No Content"));
  // Outcome values follow the field order of EnvironmentServerInfo: key, IP, port, success, error.
  // With boom set, the key stays old and success disappears from the body, yet IP and port are
  // still replaced. In the second row the key alone yields success although the outcome says
  // false. In the third, port -5 is ignored and 1000 stays.
  struct Case {
    std::string name;
    EnvironmentServerInfo outcome;
    std::string expected;  // the body after "jwt"... is not needed: the whole body
  } cases[] = {
      {"error wins over key",
       {"key", "10.0.0.1", 51820, true, "boom"},
       R"({"wireguardPublicPort":51820,"jwt":"t","jobId":"","environmentGroupUuid":"","publicIp":"10.0.0.1","wireguardPublicKey":"old","error":"boom"})"},
      {"key means success",
       {"key", "", 0, false, ""},
       R"({"wireguardPublicPort":1000,"jwt":"t","jobId":"","environmentGroupUuid":"","publicIp":"192.0.2.1","wireguardPublicKey":"key","success":true,"error":"caller"})"},
      {"negative port and nothing else",
       {"", "", -5, true, ""},
       R"({"wireguardPublicPort":1000,"jwt":"t","jobId":"","environmentGroupUuid":"","publicIp":"192.0.2.1","wireguardPublicKey":"old","success":true,"error":"caller"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openapi::UpdateInstanceStatusRequest request;
    request.Jwt = "t";
    request.PublicIp = "192.0.2.1";
    request.WireguardPublicPort = 1000;
    request.WireguardPublicKey = "old";
    // Starts as true so that the first row proves a change: its expected body has no success key,
    // because the error turned the field to false.
    request.Success = true;
    request.Error = "caller";
    ASSERT_TRUE(client_.UpdateEnvironmentGroupServerInitStatus(request, c.outcome).has_value());
    // The encoded body ends with a newline, which the expected strings leave out.
    EXPECT_EQ(fake_->Requests().back().body, c.expected + "\n");
    EXPECT_EQ(fake_->Requests().back().Get("X-Jwt-Token"), "t");
  }
}

// A request or argument token that a header cannot carry never fails the request: the header
// carries the stored token instead, and nothing of the refused one.
TEST_F(FacadeTest, ACallersTokenThatCannotBeAHeaderValueGivesWayToTheStoredOne) {
  // The line break would end the header value and start a header of its own if it were written out
  // as it stands.
  const std::string bad = "jwt-bad\r\nX-Injected: 1";
  openapi::UpdateInstanceStatusRequest request;
  request.Jwt = bad;
  // The five methods that take a token from a request field or an argument. The lambdas refer to
  // the locals above, which outlive the loop that runs them.
  const std::vector<std::pair<std::string, std::function<Result<>()>>> calls = {
      {"UpdateEnvironmentGroupServerInitStatus",
       [&] { return client_.UpdateEnvironmentGroupServerInitStatus(request, {}); }},
      {"UpdateEnvironmentDeleteStatus",
       [&] { return client_.UpdateEnvironmentDeleteStatus(request); }},
      {"TriggerWorkerReady", [&] { return client_.TriggerWorkerReady(bad); }},
      {"OpenSsh", [&] { return client_.OpenSsh(bad, "s", "c", "x"); }},
      {"CloseSsh", [&] { return client_.CloseSsh(bad, "s", "c", "x"); }},
  };
  fake_->SetDefault({Reply::Json("{}")});
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const size_t before = fake_->RequestCount();
    auto sent = call();
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    ASSERT_EQ(fake_->RequestCount(), before + 1);
    const fake::Request r = fake_->Requests().back();
    EXPECT_EQ(r.GetAll("X-Jwt-Token"), std::vector<std::string>{"store-token"});
    // Shows that the second line of the refused token did not arrive as a separate header.
    EXPECT_FALSE(r.Has("X-Injected"));
  }
}

// The three calls cover no container, a container without a stored job id and a name that would
// leave the job-id directory.
TEST_F(FacadeTest, StartContainerCronNeedsAContainerAndItsJobId) {
  // An empty container id counts as nothing to do, so it is a success and not an error.
  EXPECT_TRUE(client_.StartContainerCron(CronService(), CronEntry("")).has_value());
  auto missing = client_.StartContainerCron(CronService(), CronEntry("no-such-container"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with(
      "failed to get jobId for container no-such-container: "))
      << missing.error().message();
  auto escaping = client_.StartContainerCron(CronService(), CronEntry("../etc"));
  ASSERT_FALSE(escaping.has_value());
  // Checked once at the end for the three calls together: neither the early success nor the two
  // failures may send anything.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(FacadeTest, SshFailuresAreLogged) {
  fake_->SetDefault({Reply::Status("409 Conflict")});
  LogCapture logs;
  EXPECT_FALSE(client_.OpenSsh("arg-token", "s", "c", "x").has_value());
  EXPECT_FALSE(client_.CloseSsh("arg-token", "s", "c", "x").has_value());
  // The complete list is compared, so each failure is logged exactly once, in call order and with
  // its own verb.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"[SSH] Failed to open SSH: 409 Conflict",
                                                    "[SSH] Failed to close SSH: 409 Conflict"}));
}

// Plays a sequence of reports for one container and checks after each whether it was sent. The
// cache outlives the test, so the container names used here should not be reported by other tests
// in the process.
TEST_F(FacadeTest, StatusCacheSkipsDeliveredReportsAndRetriesFailedOnes) {
  // One answer per request, not per step. Skipped steps use none, so the 503 goes to the third
  // report sent, which is the fifth step.
  fake_->Route("PUT", "/services",
               {Reply::Status("204 No Content"), Reply::Status("204 No Content"),
                Reply::Status("503 Service Unavailable"), Reply::Status("204 No Content")});
  // These stay the same in every step, x-job-id included. That the change to j2 is still sent
  // shows that the jobId argument decides, not the header.
  const Headers headers = {
      {"x-jwt-token", "t"}, {"x-job-id", "j1"}, {"x-job-name", "service_deployment"}};
  // The order of the steps matters, because each expectation depends on what earlier steps
  // delivered. The error text takes no part in the comparison, as the third step shows.
  struct Step {
    std::string job;
    bool success;
    std::string desired;
    std::string error;
    bool sent;
  } steps[] = {
      {"j1", true, "DEPLOYED", "", true},          // first report
      {"j1", true, "DEPLOYED", "", false},         // same, delivered: skipped
      {"j1", true, "DEPLOYED", "other", false},    // only the error message differs
      {"j2", true, "DEPLOYED", "", true},          // new job id
      {"j2", false, "DEPLOYED", "failed", true},   // flipped success: answered 503
      {"j2", false, "DEPLOYED", "failed", true},   // pending: sent again
      {"j2", false, "DEPLOYED", "failed", false},  // now delivered
      {"j2", false, "PAUSED", "failed", true},     // another desired state
  };
  size_t expected_requests = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.job + " " + s.desired + " " + s.error);
    LogCapture logs;
    client_.UpdateOrchestratorStatusIfNeeded(s.job, "web-1", s.success, s.desired, s.error,
                                             headers);
    if (s.sent) ++expected_requests;
    // Compares the running total, which catches both a missing request and one sent for a step
    // that should be skipped.
    ASSERT_EQ(fake_->RequestCount(), expected_requests);
    if (!s.sent) {
      EXPECT_EQ(logs.Lines(),
                std::vector<std::string>{fmt::format(
                    "[Orchestrator] Skipping status update for container web-1 - same jobId ({}), "
                    "success status ({}), and desiredStatus ({})",
                    s.job, s.success ? "true" : "false", s.desired)});
      // Nothing was sent, so the last recorded request belongs to an earlier step and must not be
      // compared.
      continue;
    }
    // The front line alone is compared, since the step answered with 503 logs its failure after
    // it.
    EXPECT_EQ(logs.Lines().front(),
              fmt::format("[Orchestrator] Notifying container status for web-1 (jobId: {}, "
                          "success: {}, desiredStatus: {})",
                          s.job, s.success ? "true" : "false", s.desired));
    const fake::Request r = fake_->Requests().back();
    // The error key is left out when the message is empty. Doubled braces are fmt's way of writing
    // a literal brace.
    EXPECT_EQ(r.body,
              s.error.empty()
                  ? fmt::format("{{\"containerId\":\"web-1\",\"success\":{}}}\n", s.success)
                  : fmt::format("{{\"containerId\":\"web-1\",\"success\":{},\"error\":\"{}\"}}\n",
                                s.success, s.error));
    EXPECT_EQ(r.Get("X-Job-Name"), "service_deployment");
  }
  // A report for another container is independent.
  client_.UpdateOrchestratorStatusIfNeeded("j2", "web-2", false, "PAUSED", "", headers);
  // web-2 reports the same job id, success and desired state that web-1 reported last, yet it is
  // sent, so the cache must be kept per container.
  EXPECT_EQ(fake_->RequestCount(), expected_requests + 1);
}

// The caller's context has no deadline here, so the DeadlineExceeded can come only from the
// process-wide limit, set to 1 second in Environment::SetUp. Without that setting the test would
// wait for the normal limit.
TEST_F(FacadeTest, HungOrchestratorDoesNotHoldAnOwnContextForEver) {
  fake_->Route("PUT", "/services/backup/start", Reply::Hang());
  auto result = client_.StartServiceBackup(Context::Background(), {}, CallerHeaders());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(Context::DeadlineExceeded())) << result.error().message();
  // Releases the held request before the fixture takes the fake down.
  fake_->ReleaseHung();
}

}  // namespace
}  // namespace kestovan::orchestrator
