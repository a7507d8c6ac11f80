// Side tasks, git volumes and one-shot containers on the real engine, launched and cleaned up
// by the real docker::Client behind recording operations that show what was asked of it.
#include "internal/docker/lifecycle/side_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/docker/container/paths.hpp"
#include "internal/docker/lifecycle/ephemeral_container.hpp"
#include "internal/docker/lifecycle/git_volume.hpp"
#include "tests/support/docker/engine_core_test_support.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingContainers;

using test_support::ReadFile;

bool ContainerExists(const std::string& name) {
  return harness::Docker({"inspect", name}).status == 0;
}

// Side-task clean-ups remove an image no other container uses: the task image is kept.
class LifecycleTest : public testing::EngineCoreTest {
 protected:
  void SetUp() override {
    EngineCoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KeepImage(registry_.marketplace + "/base:1");
    containers_.real = client_.get();
  }

  DockerCLIInterface& engine() const { return client_->dockerClient(); }
  // A main container name of the platform's form whose replica part is the run's token.
  std::string Name(const std::string& middle) const {
    return run_.token() + "-" + middle + "-" + run_.token();
  }
  openapi::ServiceSideTask Task(std::string name, std::string script) const {
    openapi::ServiceSideTask task;
    task.Name = std::move(name);
    task.Docker.Image = registry_.marketplace + "/base";
    task.Docker.ImageVersion = "1";
    task.Docker.Args = nlohmann::json::array({"sh", "-c", script}).dump();
    return task;
  }

  RecordingContainers containers_;
};
class SideTaskTest : public LifecycleTest {};
class GitVolumeTest : public LifecycleTest {};
class OneShotTest : public LifecycleTest {
 protected:
  std::string Image() const { return registry_.marketplace + "/base:1"; }
  // A one-shot of the base image running `script`.
  ContainerConfig Script(std::string script) const {
    ContainerConfig c;
    c.Image = Image();
    c.Labels = {{harness::kRunLabel, run_.token()}};
    c.Cmd = std::vector<std::string>{"sh", "-c", std::move(script)};
    return c;
  }
};

TEST_F(SideTaskTest, PreStartTasksRunInTurnAndTheFirstFailureEndsTheCall) {
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Name("pre");
  auto first = Task("first", "exit 0");
  first.IsPreStart = true;
  auto failing = Task("failing", "sleep 1; exit 3");
  failing.IsPreStart = true;
  auto never = Task("never", "exit 0");
  never.IsPreStart = true;
  service.SideTasks = {first, Task("post-only", "exit 0"), failing, never};

  SideTaskRunner runner(engine(), containers_);
  auto result = runner.RunPreStartSideTask(service, replica);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "pre-start side task [failing] failed with exit code 3");
  const std::string failingName = replica.ContainerId + "-side-task-failing";
  EXPECT_THAT(containers_.runs(),
              ::testing::ElementsAre(replica.ContainerId + "-side-task-first", failingName));
  EXPECT_THAT(containers_.cleanups(),
              ::testing::ElementsAre(replica.ContainerId + "-side-task-first", failingName));
  EXPECT_FALSE(ContainerExists(failingName));
  // The side task's own docker configuration, the service's everything else.
  EXPECT_EQ(containers_.runServices()[0].ServiceConfiguration.Docker.Args, first.Docker.Args);
}

TEST_F(SideTaskTest, APreStartTaskThatOutlivesItsWaitIsCleanedUp) {
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Name("slow");
  auto slow = Task("slow", "sleep 600");
  slow.IsPreStart = true;
  service.SideTasks = {slow};
  SideTaskRunner runner(engine(), containers_,
                        {.preStartTimeout = std::chrono::milliseconds(1500)});
  auto result = runner.RunPreStartSideTask(service, replica);
  ASSERT_FALSE(result);
  const std::string name = replica.ContainerId + "-side-task-slow";
  EXPECT_EQ(result.error().message(),
            "failed to wait for pre-start side task [slow]: timeout waiting for container " + name +
                " to exit (timeout: 1.5s)");
  EXPECT_FALSE(ContainerExists(name));
}

TEST_F(SideTaskTest, PostStartFailureNamesItsPositionAndKeepsEarlierTasks) {
  openapi::ListServicesResponseService service;
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Name("post");
  auto keeps = Task("keeps", "sleep 600");
  keeps.IsPostStart = true;
  keeps.IsLongLived = true;
  auto broken = Task("broken", "exit 0");
  broken.IsPostStart = true;
  broken.Docker.ImageVersion = "no-such-tag";
  service.SideTasks = {Task("pre", "exit 0"), keeps, Task("other", "exit 0"), broken};
  service.SideTasks[0].IsPreStart = true;

  SideTaskRunner runner(engine(), containers_);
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

TEST_F(GitVolumeTest, ALoginPutsTheEscapedPasswordIntoTheRepositoryAndTheTaskIsRemoved) {
  LogCapture logs;
  openapi::ListServicesResponseService service;
  service.ServiceUuid = "service-1";
  service.WorkspaceUuid = "workspace-1";
  service.EnvironmentUuid = "environment-1";
  service.ServiceConfiguration.Docker.Command = R"(["/bin/service"])";
  service.Volumes = {GitVolume("code", "https://git.example.test/org/repo.git", "me@corp", "main")};
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Name("gitlogin");
  orchestrator_->SetSecretAnswer(SecretAnswer({{"password", "p@ss:w/rd%"}}));

  GitVolumes git(engine(), containers_, *orchestrator_);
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
  const std::string task = replica.ContainerId + "-side-task-git-code-" + run_.token();
  EXPECT_FALSE(fs::exists(HostVolumePathPrefix() + "/" + task));
  // The password is in the task's environment: the task must not stay, and what its launch
  // stored under the task's name goes with it.
  EXPECT_FALSE(ContainerExists(task));
  EXPECT_FALSE(fs::exists(containerMetadataPathPrefix() + "/" + task));
  // The task is a clean one: the service's own command does not come before "safe-clone".
  ASSERT_EQ(containers_.runServices().size(), 1u);
  EXPECT_EQ(containers_.runServices()[0].ServiceConfiguration.Docker.Command, "");

  auto requests = orchestrator_->secretRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].SecretType, "service");
  EXPECT_TRUE(requests[0].FromWorkspace);
  EXPECT_EQ(requests[0].ServiceUuid, "service-1");
  EXPECT_EQ(requests[0].Secrets->at("secret-1").at("password"), "enc");
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("p%40ss")));
}

TEST_F(GitVolumeTest, ADeployKeyIsMountedForTheCloneAndGoneAfterIt) {
  openapi::ListServicesResponseService service;
  service.Volumes = {GitVolume("src", "git@git.example.test:org/repo.git", "", "v1.2")};
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Name("gitkey");
  orchestrator_->SetSecretAnswer(SecretAnswer({{"sshKey", "-----KEY-----"}}));

  GitVolumes git(engine(), containers_, *orchestrator_);
  ASSERT_TRUE(git.PullGitVolume(service, replica));
  const std::string dir = HostVolumePathPrefix() + "/" + replica.ContainerId + "/src";
  EXPECT_EQ(ReadFile(dir + "/seen_ssh_key"), "-----KEY-----\n");
  EXPECT_EQ(ReadFile(dir + "/seen_ssh_config"),
            "\nHost *\n\tIdentityFile /root/.ssh/ssh_key\n\tIdentitiesOnly yes\n"
            "\tStrictHostKeyChecking no\n");
  EXPECT_THAT(ReadFile(dir + "/clone.env"),
              HasSubstr("REPOSITORY=git@git.example.test:org/repo.git\n"));
  const std::string keyDir = HostVolumePathPrefix() + "/" + replica.ContainerId +
                             "-side-task-git-src-" + run_.token() + "/src";
  EXPECT_TRUE(fs::exists(keyDir));
  EXPECT_FALSE(fs::exists(keyDir + "/ssh_key"));
  EXPECT_FALSE(fs::exists(keyDir + "/ssh_config"));
}

TEST_F(GitVolumeTest, FailuresEndTheCallWithTheirTexts) {
  LogCapture logs;
  struct Case {
    const char* what;
    openapi::ServiceVolumeSchema volume;
    std::map<std::string, std::string> secret;
    std::string error;  // prefix
    bool launched;
  };
  const std::string task = "-side-task-git-v-" + run_.token();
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
    replica.ContainerId = Name("gitfail" + std::to_string(n++));
    orchestrator_->SetSecretAnswer(SecretAnswer(c.secret));
    const size_t runsBefore = containers_.runs().size();
    GitVolumes git(engine(), containers_, *orchestrator_);
    auto result = git.PullGitVolume(service, replica);
    ASSERT_FALSE(result) << c.what;
    EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.error)) << c.what;
    EXPECT_EQ(containers_.runs().size() > runsBefore, c.launched) << c.what;
    EXPECT_FALSE(ContainerExists(replica.ContainerId + task)) << c.what;
  }
  // The failed clone's output is logged, its URL without the password.
  EXPECT_EQ(logs.CountContaining("could not resolve host"), 1u);
  EXPECT_EQ(logs.CountContaining("https://git.example.test/repo"), 1u);
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
}

TEST_F(GitVolumeTest, ACloneThatDoesNotEndInTimeFailsAndItsTaskIsRemoved) {
  openapi::ListServicesResponseService service;
  service.Volumes = {GitVolume("v", "https://git.example.test/repo", "", "hang")};
  orchestrator_->SetSecretAnswer(SecretAnswer({{"sshKey", "k"}}));
  openapi::ListServiceResponseReplica replica;
  replica.ContainerId = Name("githang");
  GitVolumes git(engine(), containers_, *orchestrator_, {.cloneTimeout = std::chrono::seconds(1)});
  auto result = git.PullGitVolume(service, replica);
  ASSERT_FALSE(result);
  const std::string task = replica.ContainerId + "-side-task-git-v-" + run_.token();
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
  EXPECT_EQ(EscapeUserinfo("a-Z_9.~$&+,;=@:/?% é"), "a-Z_9.~$&+,;=%40%3A%2F%3F%25%20%C3%A9");
}

TEST_F(OneShotTest, RunsOnceAndHandsBackStandardOutput) {
  const std::string image = Image();
  const std::string main = Name("oneshot");
  PullImageInfo pull{.Image = image};
  const auto second = std::chrono::seconds(30);

  const RE2 size(R"(^RESULT_SIZE_BYTES=(\d+)$)");
  ResultLineScanner lines({&size});
  auto ok = CreateEphemeralContainer(
      engine(), containers_, main + "-ok", main, pull,
      Script("echo RESULT_SIZE_BYTES=1 >&2; echo RESULT_SIZE_BYTES=1024"), {}, second, lines);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(lines.Value(0).value(), "1024");  // standard error is no part of the output
  EXPECT_FALSE(ContainerExists(main + "-ok"));
  EXPECT_NE(harness::Docker({"network", "inspect", main}).status, 0);
  EXPECT_THAT(containers_.pulls(), ::testing::ElementsAre(std::pair{image, false}));

  auto failed = CreateEphemeralContainer(engine(), containers_, main + "-fail", main, pull,
                                         Script("echo boom >&2; exit 1"), {}, second, lines);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "container failed with exit code 1");
  EXPECT_TRUE(ContainerExists(main + "-fail"));
  EXPECT_THAT(GetStdout(engine(), main + "-fail", lines).error().message(),
              "container failed with exit code 1: boom\n");

  auto slow =
      CreateEphemeralContainer(engine(), containers_, main + "-slow", main, pull,
                               Script("exec sleep 600"), {}, std::chrono::seconds(1), lines);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "timeout waiting for container " + main + "-slow to exit (timeout: 1s)");
  auto state = harness::Docker({"inspect", "-f", "{{.State.Running}}", main + "-slow"});
  EXPECT_EQ(state.out, "false\n") << "kept for inspection, but stopped";
}

TEST_F(OneShotTest, ValuesComeFromTheFirstLinesOfAnOutputOfSeveralMebibytes) {
  const RE2 name("RESULT_ARCHIVE_NAME=(.+)");
  const RE2 size("RESULT_SIZE_BYTES=(\\d+)");
  const std::string results = "echo RESULT_ARCHIVE_NAME=real.tar.gz; echo RESULT_SIZE_BYTES=42; ";
  struct Case {
    const char* name;
    std::string after;  // printed after the result lines
  } cases[] = {
      {"lines that look like results",
       R"sh(yes "$(printf 'RESULT_ARCHIVE_NAME=forged.tar.gz\nRESULT_SIZE_BYTES=7')")sh"
       " | head -c 2800000"},
      {"a long tail, with standard error between",
       "yes other | head -c 2200000; echo e >&2; "
       "yes more | head -c 100000"},
  };
  const std::string main = Name("results");
  for (const auto& c : cases) {
    ResultLineScanner lines({&name, &size});
    auto ran =
        CreateEphemeralContainer(engine(), containers_, main + "-run", main, {.Image = Image()},
                                 Script(results + c.after), {}, std::chrono::seconds(60), lines);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
    EXPECT_EQ(lines.Value(0).value_or("not found"), "real.tar.gz") << c.name;
    EXPECT_EQ(lines.Value(1).value_or("not found"), "42") << c.name;
  }
}

}  // namespace
}  // namespace kestovan::docker
