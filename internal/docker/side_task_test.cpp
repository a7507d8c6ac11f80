// Side tasks, git volumes and one-shot containers on the real engine. The launch of a
// container (RunContainer) is a stand-in here that starts the described container with the
// engine's command-line client: image, environment in order, bind mounts, arguments.
#include "internal/docker/side_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/docker/engine_client.hpp"
#include "internal/docker/ephemeral_container.hpp"
#include "internal/docker/git_volume.hpp"
#include "internal/docker/lifecycle_test_fakes.hpp"
#include "internal/docker/paths.hpp"
#include "internal/metadata/settings.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/log_capture/log_capture.hpp"

namespace kestovan::docker {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingContainers;
using testing::RecordingOrchestrator;

class DataDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/kestovan-sidetask-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("KESTOVAN_DATA_DIR", dir, 1);
    metadata::Init();
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  std::string dir_;
};
const auto* const kDataDir = ::testing::AddGlobalTestEnvironment(new DataDirEnvironment);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ContainerExists(const std::string& name) {
  return harness::Docker({"inspect", name}).status == 0;
}

// A stand-in launch: `docker run -d` of the described container, labelled for the run.
Result<> LaunchWithCli(const harness::EngineRun& run,
                       const openapi::ListServicesResponseService& service,
                       const std::string& name) {
  const auto& docker = service.ServiceConfiguration.Docker;
  std::vector<std::string> args = {"run", "-d", "--name", name, "--label", run.Label()};
  for (const auto& v : service.EnvironmentVariables) {
    args.insert(args.end(), {"-e", v.Key + "=" + v.Value});
  }
  for (const auto& v : service.Volumes) {
    args.insert(args.end(), {"-v", v.FullHostPath + ":" + v.Path});
  }
  args.push_back(docker.Image + ":" + docker.ImageVersion);
  if (!docker.Args.empty()) {
    for (const auto& a : nlohmann::json::parse(docker.Args)) args.push_back(a.get<std::string>());
  }
  auto started = harness::Docker(args);
  if (started.status != 0) return Fail(Error(started.err));
  return {};
}

struct Rig {
  harness::EngineRun run;
  harness::RegistryAccess registry;
  std::unique_ptr<EngineClient> engine = EngineClient::FromEnvironment().value();
  RecordingContainers containers;
  RecordingOrchestrator orchestrator;

  explicit Rig(harness::RegistryAccess access) : registry(std::move(access)) {
    containers.run = [this](const openapi::ListServicesResponseService& s, const std::string& name,
                            bool, bool) { return LaunchWithCli(run, s, name); };
    containers.cleanup = [](const std::string& name, bool) {
      harness::Docker({"rm", "-f", name});
      return Result<>{};
    };
    containers.platformImage = {registry.marketplace + "/git", "2.30.2"};
  }
  std::string Name(const std::string& middle) const {
    return run.token() + "-" + middle + "-" + run.token();
  }
  openapi::ServiceSideTask Task(std::string name, std::string script) const {
    openapi::ServiceSideTask task;
    task.Name = std::move(name);
    task.Docker.Image = registry.marketplace + "/base";
    task.Docker.ImageVersion = "1";
    task.Docker.Args = nlohmann::json::array({"sh", "-c", script}).dump();
    return task;
  }
};

#define KESTOVAN_RIG(rig)            \
  KESTOVAN_REQUIRE_ENGINE();         \
  KESTOVAN_REQUIRE_REGISTRY(access); \
  Rig rig(access)

TEST(SideTasks, PreStartTasksRunInTurnAndTheFirstFailureEndsTheCall) {
  KESTOVAN_RIG(rig);
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = rig.Name("pre");
  auto first = rig.Task("first", "exit 0");
  first.IsPreStart = true;
  auto failing = rig.Task("failing", "sleep 1; exit 3");
  failing.IsPreStart = true;
  auto never = rig.Task("never", "exit 0");
  never.IsPreStart = true;
  service.SideTasks = {first, rig.Task("post-only", "exit 0"), failing, never};

  SideTaskRunner runner(*rig.engine, rig.containers);
  auto result = runner.RunPreStartSideTask(service, replica);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "pre-start side task [failing] failed with exit code 3");
  const std::string failingName = replica.ContainerId + "-side-task-failing";
  EXPECT_THAT(rig.containers.runs(),
              ::testing::ElementsAre(replica.ContainerId + "-side-task-first", failingName));
  EXPECT_THAT(rig.containers.cleanups(),
              ::testing::ElementsAre(replica.ContainerId + "-side-task-first", failingName));
  EXPECT_FALSE(ContainerExists(failingName));
  // The side task's own docker configuration, the service's everything else.
  EXPECT_EQ(rig.containers.runServices()[0].ServiceConfiguration.Docker.Args, first.Docker.Args);
}

TEST(SideTasks, APreStartTaskThatOutlivesItsWaitIsCleanedUp) {
  KESTOVAN_RIG(rig);
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = rig.Name("slow");
  auto slow = rig.Task("slow", "sleep 600");
  slow.IsPreStart = true;
  service.SideTasks = {slow};
  SideTaskRunner runner(*rig.engine, rig.containers,
                        {.preStartTimeout = std::chrono::milliseconds(1500)});
  auto result = runner.RunPreStartSideTask(service, replica);
  ASSERT_FALSE(result);
  const std::string name = replica.ContainerId + "-side-task-slow";
  EXPECT_EQ(result.error().message(),
            "failed to wait for pre-start side task [slow]: timeout waiting for container " + name +
                " to exit (timeout: 1.5s)");
  EXPECT_FALSE(ContainerExists(name));
}

TEST(SideTasks, PostStartFailureNamesItsPositionAndKeepsEarlierTasks) {
  KESTOVAN_RIG(rig);
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = rig.Name("post");
  auto keeps = rig.Task("keeps", "sleep 600");
  keeps.IsPostStart = true;
  keeps.IsLongLived = true;
  auto broken = rig.Task("broken", "exit 0");
  broken.IsPostStart = true;
  broken.Docker.ImageVersion = "no-such-tag";
  service.SideTasks = {rig.Task("pre", "exit 0"), keeps, rig.Task("other", "exit 0"), broken};
  service.SideTasks[0].IsPreStart = true;

  SideTaskRunner runner(*rig.engine, rig.containers);
  auto result = runner.RunPostStartSideTask(service, replica);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith("failed to start post-start side task [3]: "));
  EXPECT_TRUE(ContainerExists(replica.ContainerId + "-side-task-keeps"));
}

openapi::ServiceVolumeSchema GitVolume(const std::string& name, const std::string& repository,
                                       const std::string& login, const std::string& branch) {
  openapi::ServiceVolumeSchema volume;
  volume.ServiceVolumeUuid = "volume-uuid";
  volume.Name = name;
  volume.IsGit = true;
  volume.GitBranchOrCommit = branch;
  volume.DirectoryOwner = {.UserId = "1000", .GroupId = "1001"};
  volume.DirectoryPerms = "750";
  volume.GitRepositorySecret.SecretUuid = "secret-1";
  volume.GitRepositorySecret.EncryptedValues =
      std::map<std::string, std::string>{{"password", "enc"}};
  volume.GitRepositorySecret.ClearCredentials = {{"login", login}, {"repository", repository}};
  return volume;
}

openapi::GetSecretResponse SecretAnswer(std::map<std::string, std::string> fields) {
  openapi::GetSecretResponse answer;
  answer.DecryptedSecrets.emplace();
  (*answer.DecryptedSecrets)["secret-1"] = std::move(fields);
  return answer;
}

TEST(GitVolumes, ALoginPutsTheEscapedPasswordIntoTheRepositoryAndTheTaskIsRemoved) {
  KESTOVAN_RIG(rig);
  LogCapture logs;
  openapi::ListServicesResponseService service;
  service.ServiceUuid = "service-1";
  service.WorkspaceUuid = "workspace-1";
  service.EnvironmentUuid = "environment-1";
  service.ServiceConfiguration.Docker.Command = R"(["/bin/service"])";
  service.Volumes = {GitVolume("code", "https://git.example.test/org/repo.git", "me@corp", "main")};
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = rig.Name("gitlogin");
  rig.orchestrator.SetSecretAnswer(SecretAnswer({{"password", "p@ss:w/rd%"}}));

  GitVolumes git(*rig.engine, rig.containers, rig.orchestrator);
  auto pulled = git.PullGitVolume(service, replica);
  ASSERT_TRUE(pulled) << pulled.error().message();

  const std::string dir = HostVolumePathPrefix() + "/" + replica.ContainerId + "/code";
  EXPECT_EQ(ReadFile(dir + "/clone.env"),
            "REPOSITORY=https://me%40corp:p%40ss%3Aw%2Frd%25@git.example.test/org/repo.git\n"
            "BRANCH_OR_COMMIT=main\nUSER_ID=1000\nGROUP_ID=1001\nPERMS=750\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs::exists(dir + "/seen_ssh_key"));
  const std::string task = replica.ContainerId + "-side-task-git-code-" + rig.run.token();
  EXPECT_FALSE(fs::exists(HostVolumePathPrefix() + "/" + task));
  // The password is in the task's environment: the task must not stay.
  EXPECT_FALSE(ContainerExists(task));
  // The task is a clean one: the service's own command does not come before "safe-clone".
  ASSERT_EQ(rig.containers.runServices().size(), 1u);
  EXPECT_EQ(rig.containers.runServices()[0].ServiceConfiguration.Docker.Command, "");

  auto requests = rig.orchestrator.secretRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].SecretType, "service");
  EXPECT_TRUE(requests[0].FromWorkspace);
  EXPECT_EQ(requests[0].ServiceUuid, "service-1");
  EXPECT_EQ(requests[0].Secrets->at("secret-1").at("password"), "enc");
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("p%40ss")));
}

TEST(GitVolumes, ADeployKeyIsMountedForTheCloneAndGoneAfterIt) {
  KESTOVAN_RIG(rig);
  openapi::ListServicesResponseService service;
  service.Volumes = {GitVolume("src", "git@git.example.test:org/repo.git", "", "v1.2")};
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = rig.Name("gitkey");
  rig.orchestrator.SetSecretAnswer(SecretAnswer({{"sshKey", "-----KEY-----"}}));

  GitVolumes git(*rig.engine, rig.containers, rig.orchestrator);
  ASSERT_TRUE(git.PullGitVolume(service, replica));
  const std::string dir = HostVolumePathPrefix() + "/" + replica.ContainerId + "/src";
  EXPECT_EQ(ReadFile(dir + "/seen_ssh_key"), "-----KEY-----\n");
  EXPECT_EQ(ReadFile(dir + "/seen_ssh_config"),
            "\nHost *\n\tIdentityFile /root/.ssh/ssh_key\n\tIdentitiesOnly yes\n"
            "\tStrictHostKeyChecking no\n");
  EXPECT_THAT(ReadFile(dir + "/clone.env"),
              HasSubstr("REPOSITORY=git@git.example.test:org/repo.git\n"));
  const std::string keyDir = HostVolumePathPrefix() + "/" + replica.ContainerId +
                             "-side-task-git-src-" + rig.run.token() + "/src";
  EXPECT_TRUE(fs::exists(keyDir));
  EXPECT_FALSE(fs::exists(keyDir + "/ssh_key"));
  EXPECT_FALSE(fs::exists(keyDir + "/ssh_config"));
}

TEST(GitVolumes, FailuresEndTheCallWithTheirTexts) {
  KESTOVAN_RIG(rig);
  LogCapture logs;
  struct Case {
    const char* what;
    openapi::ServiceVolumeSchema volume;
    std::map<std::string, std::string> secret;
    std::string error;  // prefix
    bool launched;
  };
  const std::string task = "-side-task-git-v-" + rig.run.token();
  const Case cases[] = {
      {"no ssh key",
       GitVolume("v", "ssh://git.example.test/repo", "", "main"),
       {},
       "failed to create git deploy key: failed to get ssh key for git repository v",
       false},
      {"no password",
       GitVolume("v", "https://git.example.test/repo", "me", "main"),
       {},
       "failed to build repository url: failed to get password for git repository v",
       false},
      {"transport helper",
       GitVolume("v", "ext::sh -c touch% /tmp/x", "", "main"),
       {},
       "failed to build repository url: unsupported git repository",
       false},
      {"local file",
       GitVolume("v", "file:///etc", "", "main"),
       {},
       "failed to build repository url: unsupported git repository",
       false},
      {"option",
       GitVolume("v", "--upload-pack=touch /tmp/x", "", "main"),
       {},
       "failed to build repository url: unsupported git repository",
       false},
      {"empty name",
       GitVolume("", "https://git.example.test/repo", "", "main"),
       {},
       "invalid volume name",
       false},
      {"climbing name",
       GitVolume("..", "https://git.example.test/repo", "", "main"),
       {},
       "invalid volume name",
       false},
      {"failed clone",
       GitVolume("v", "https://git.example.test/repo", "me", "fail"),
       {{"password", "hunter2"}},
       "container failed with exit code 128",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    openapi::ListServicesResponseService service;
    service.Volumes = {c.volume};
    openapi::ListServiceResponseReplica replica;
    replica.ContainerId = rig.Name("gitfail" + std::to_string(n++));
    rig.orchestrator.SetSecretAnswer(SecretAnswer(c.secret));
    const size_t runsBefore = rig.containers.runs().size();
    GitVolumes git(*rig.engine, rig.containers, rig.orchestrator);
    auto result = git.PullGitVolume(service, replica);
    ASSERT_FALSE(result) << c.what;
    EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.error)) << c.what;
    EXPECT_EQ(rig.containers.runs().size() > runsBefore, c.launched) << c.what;
    EXPECT_FALSE(ContainerExists(replica.ContainerId + task)) << c.what;
  }
  // The failed clone's output is logged, its URL without the password.
  EXPECT_EQ(logs.CountContaining("could not resolve host"), 1u);
  EXPECT_EQ(logs.CountContaining("https://git.example.test/repo"), 1u);
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
}

TEST(GitVolumes, ACloneThatDoesNotEndInTimeFailsAndItsTaskIsRemoved) {
  KESTOVAN_RIG(rig);
  openapi::ListServicesResponseService service;
  service.Volumes = {GitVolume("v", "https://git.example.test/repo", "", "hang")};
  rig.orchestrator.SetSecretAnswer(SecretAnswer({{"sshKey", "k"}}));
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = rig.Name("githang");
  GitVolumes git(*rig.engine, rig.containers, rig.orchestrator,
                 {.cloneTimeout = std::chrono::seconds(1)});
  auto result = git.PullGitVolume(service, replica);
  ASSERT_FALSE(result);
  const std::string task = replica.ContainerId + "-side-task-git-v-" + rig.run.token();
  EXPECT_EQ(result.error().message(),
            "failed to wait for container to finish: timeout waiting for container " + task +
                " to exit (timeout: 1s)");
  EXPECT_FALSE(ContainerExists(task));
}

TEST(GitVolumes, RepositoryRulesAndUserinfoEscaping) {
  for (const char* ok : {"https://h/r.git", "HTTP://h:8080/r", "ssh://git@h:22/r.git",
                         "git@h.example:org/r.git", "h.example:r.git"}) {
    EXPECT_TRUE(CheckGitRepository(ok)) << ok;
  }
  for (const char* bad : {"", "ext::sh -c x", "file:///etc/passwd", "-uhttps://h/r", "git://h/r",
                          "/srv/repo.git", "fd::3", "h:"}) {
    EXPECT_FALSE(CheckGitRepository(bad)) << bad;
  }
  EXPECT_EQ(RedactRepositoryUrl("https://u:p@h/r?x=@"), "https://h/r?x=@");
  EXPECT_EQ(RedactRepositoryUrl("git@h:r"), "git@h:r");
  EXPECT_EQ(EscapeUserinfo("a-Z_9.~$&+,;=@:/?% é"), "a-Z_9.~$&+,;=%40%3A%2F%3F%25%20%C3%A9");
}

TEST(OneShot, ValuesFromTheOutputLines) {
  const RE2 size(R"(^RESULT_SIZE_BYTES=(\d*)$)");
  const std::string longLine(70 * 1024, 'x');
  struct Case {
    std::string output;
    std::string value;  // "" with error set
    std::string error;
  } cases[] = {
      {"start\nRESULT_SIZE_BYTES=1024\n", "1024", ""},
      {"RESULT_SIZE_BYTES=1024\r\nRESULT_SIZE_BYTES=2048\n", "1024", ""},
      {"RESULT_SIZE_BYTES=", "", ""},
      {"nothing here\n", "", "value not found in container output"},
      {longLine + "\nRESULT_SIZE_BYTES=1\n", "", "failed to get container logs"},
      {"RESULT_SIZE_BYTES=7\n" + longLine + "\n", "7", ""},
  };
  for (const auto& c : cases) {
    auto value = GetValueFromStdout(c.output, size);
    if (c.error.empty()) {
      ASSERT_TRUE(value) << c.output.substr(0, 40);
      EXPECT_EQ(*value, c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message(), c.error);
    }
  }
  EXPECT_FALSE(GetValueFromStdout("RESULT_SIZE_BYTES=1\n", RE2("RESULT_SIZE_BYTES=\\d+")));
}

TEST(OneShot, RunsOnceAndHandsBackStandardOutput) {
  KESTOVAN_RIG(rig);
  rig.containers.ensureNetwork = [&](const std::string& name) {
    if (harness::Docker({"network", "inspect", name}).status != 0) {
      harness::Docker({"network", "create", "--label", rig.run.Label(), name});
    }
    return Result<>{};
  };
  const std::string image = rig.registry.marketplace + "/base:1";
  ASSERT_EQ(harness::Docker({"pull", image}).status, 0);
  const std::string main = rig.Name("oneshot");
  PullImageInfo pull{.Image = image};
  auto config = [&](std::string script) {
    ContainerConfig c;
    c.Image = image;
    c.Labels = {{harness::kRunLabel, rig.run.token()}};
    c.Cmd = std::vector<std::string>{"sh", "-c", std::move(script)};
    return c;
  };
  const auto second = std::chrono::seconds(30);

  auto ok = CreateEphemeralContainer(*rig.engine, rig.containers, main + "-ok", main, pull,
                                     config("echo progress >&2; echo RESULT_SIZE_BYTES=1024"), {},
                                     second);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "RESULT_SIZE_BYTES=1024\n");
  EXPECT_EQ(GetValueFromStdout(*ok, RE2(R"(^RESULT_SIZE_BYTES=(\d+)$)")).value(), "1024");
  EXPECT_FALSE(ContainerExists(main + "-ok"));
  EXPECT_NE(harness::Docker({"network", "inspect", main}).status, 0);
  EXPECT_THAT(rig.containers.pulls(), ::testing::ElementsAre(std::pair{image, false}));

  auto failed = CreateEphemeralContainer(*rig.engine, rig.containers, main + "-fail", main, pull,
                                         config("echo boom >&2; exit 1"), {}, second);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "container failed with exit code 1");
  EXPECT_TRUE(ContainerExists(main + "-fail"));
  EXPECT_THAT(GetStdout(*rig.engine, main + "-fail").error().message(),
              "container failed with exit code 1: boom\n");

  auto slow = CreateEphemeralContainer(*rig.engine, rig.containers, main + "-slow", main, pull,
                                       config("exec sleep 600"), {}, std::chrono::seconds(1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "timeout waiting for container " + main + "-slow to exit (timeout: 1s)");
  auto state = harness::Docker({"inspect", "-f", "{{.State.Running}}", main + "-slow"});
  EXPECT_EQ(state.out, "false\n") << "kept for inspection, but stopped";
}

}  // namespace
}  // namespace kestovan::docker
