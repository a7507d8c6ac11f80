/*
 * Fills the git volumes of a replica by cloning each repository in a short-lived container that
 * mounts the volume's host directory at /git. PullGitVolume takes the volumes in order and hands
 * each to pullOne, which empties the directory, builds the URL, launches the task, waits for its
 * exit and removes it. Credentials travel in one of two ways: with a login, the password from the
 * secret store goes into the URL; without one, a deploy key and an ssh config are written to host
 * files and mounted. Those files are collected in a list across the volumes and deleted once the
 * pull ends, whether it succeeded or failed.
 */
#include "internal/docker/lifecycle/git_volume.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/file_io.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/container_hash.hpp"
#include "internal/docker/container/names.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/docker/engine/stream.hpp"
#include "internal/docker/lifecycle/ephemeral_container.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/utils/http/http.hpp"
#include "internal/utils/redact/redact.hpp"
#include "internal/utils/structmap/map_interface.hpp"

namespace kestovan::docker {
namespace {

namespace fs = std::filesystem;

// Enough of a failed clone's output to tell why; the rest is left out of the log line.
constexpr size_t kMaxLoggedOutput = 16u << 10;

// The IdentityFile path must stay equal to the mount path of the key volume in createGitDeployKey,
// or ssh in the task finds no key. IdentitiesOnly keeps ssh to this key even if an agent offers
// others.
constexpr char kSshConfig[] =
    "\nHost *\n\tIdentityFile /root/.ssh/ssh_key\n\tIdentitiesOnly yes\n\tStrictHostKeyChecking "
    "no\n";

// Creates `dir` with its parents; the directory itself gets 0755.
Result<> MakeDirectory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories applies the umask and leaves the mode of an existing directory alone, so
  // the mode is set here in either case. Parents created on the way keep their umask mode.
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return Failf("failed to create directory {}: {}", dir, ErrnoText(ec.value()));
  return {};
}

// A file readable and writable by its owner only, on every write; failures are not reported
// (the git task then fails to authenticate, which reports it).
void WriteSecretFile(const std::string& path, const std::string& content) {
  // The 0600 given to open counts only when the file is created; the fchmod below brings a file
  // that already existed to the same mode before the content is written. O_TRUNC keeps the end of
  // a longer old key from surviving behind a shorter new one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  (void)::fchmod(fd.get(), 0600);
  (void)WriteAll(fd.get(), content);
}

// The fields of the volume's secret, decrypted by the secret store.
Result<std::map<std::string, std::string>> GetGitSecret(OrchestratorClient& orchestrator,
                                                        const openapi::ServiceRunVolumeGit& secret,
                                                        const std::string& serviceUuid,
                                                        const std::string& environmentUuid,
                                                        const std::string& workspaceUuid) {
  // Asks for one secret only, so the answer is looked up below under the same SecretUuid. A volume
  // without encrypted values sends an empty map.
  const auto request = ServiceSecretRequest(
      {{secret.SecretUuid, secret.EncryptedValues.value_or(std::map<std::string, std::string>{})}},
      serviceUuid, environmentUuid, workspaceUuid, true);
  auto [ctx, release] = Context::WithTimeout(Context::Background(), http::RequestTimeLimit());
  auto answer = orchestrator.GetSecret(ctx, request);
  // The answer is complete by now, so the timeout context is given back before the early returns
  // below.
  release();
  if (!answer) return Fail(answer.error());
  // An answer without this secret is an empty map, not an error: the callers then miss their field
  // ("password" or "sshKey") and fail with a message naming the volume.
  if (!answer->DecryptedSecrets) return std::map<std::string, std::string>{};
  auto it = answer->DecryptedSecrets->find(secret.SecretUuid);
  if (it == answer->DecryptedSecrets->end()) return std::map<std::string, std::string>{};
  return it->second;
}

// An absent key and an empty value give the same empty string; the callers refuse both.
std::string Field(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace

// Accepts http, https and ssh URLs in any letter case, and the scp form. A local path such as
// /srv/repo has no host and colon, so it is refused.
Result<> CheckGitRepository(const std::string& repository) {
  static const RE2 url(R"((?i)(https|http|ssh)://[^/?#\s]+(?:[/?#]\S*)?)");
  // [user@]host:path, as git reads it when no "/" comes before the first ":" ("ext::..." and
  // other transport helpers have a second ":" right after the first).
  static const RE2 scpLike(R"((?:[A-Za-z0-9._~+-]+@)?[A-Za-z0-9][A-Za-z0-9.-]*:[^:\s]\S*)");
  if (!repository.empty() && repository[0] != '-' &&
      (RE2::FullMatch(repository, url) ||
       (repository.find("://") == std::string::npos && RE2::FullMatch(repository, scpLike)))) {
    return {};
  }
  // The refused text may itself carry a password, so it is redacted before it enters the error.
  return Failf("unsupported git repository {}", text::Quote(redact::Secrets(repository)));
}

// Percent-encodes a login or password so that its ":", "@" or "/" cannot be taken for a delimiter
// of the URL. For "p@ss", "@" is 0x40: the high four bits give 4, the low four give 0, and the
// result is "p%40ss".
std::string EscapeUserinfo(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 as a negative char would be invalid for isalnum
  // and would index outside kHex.
  for (unsigned char c : value) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns the URL to clone from. With a login the result contains the password in clear, so it
// must be redacted wherever it could be printed.
Result<std::string> getFullGitRepositoryUrl(OrchestratorClient& orchestrator,
                                            const openapi::ServiceRunVolumeGit& gitRepositorySecret,
                                            const std::string& volumeName,
                                            const std::string& serviceUuid,
                                            const std::string& environmentUuid,
                                            const std::string& workspaceUuid) {
  const std::string login =
      structmap::MapInterfaceToString(gitRepositorySecret.ClearCredentials, "login");
  const std::string repository =
      structmap::MapInterfaceToString(gitRepositorySecret.ClearCredentials, "repository");
  // Checked before the secret is fetched, so an unsupported repository fails without a request to
  // the orchestrator.
  if (auto checked = CheckGitRepository(repository); !checked) return Fail(checked.error());
  // No login means the deploy key way: pullOne tests the same field to decide whether to create
  // the key files, so the two tests must agree.
  if (login.empty()) return repository;

  auto fields =
      GetGitSecret(orchestrator, gitRepositorySecret, serviceUuid, environmentUuid, workspaceUuid);
  if (!fields) return Fail(Wrap("failed to get secrets", fields.error()));
  const std::string password = Field(*fields, "password");
  if (password.empty()) return Failf("failed to get password for git repository {}", volumeName);

  // The scp form passes the check above but has no place for a password, so with a login it ends
  // here.
  const size_t scheme = repository.find("://");
  if (scheme == std::string::npos) {
    return Failf(
        "failed to parse repository url {}: a repository with a login needs the "
        "scheme://host/path form",
        redact::Secrets(repository));
  }
  const size_t hostStart = scheme + 3;
  // The authority stops at the first "/", "?" or "#", so an "@" in the path is not mistaken for
  // the end of a user name. Without any of them this is npos, and substr then takes the host up to
  // the end of the string.
  const size_t authorityEnd = repository.find_first_of("/?#", hostStart);
  std::string host = repository.substr(hostStart, authorityEnd - hostStart);
  // A user name already in the URL is dropped, since the login and password replace it.
  if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return repository.substr(0, hostStart) + EscapeUserinfo(login) + ":" + EscapeUserinfo(password) +
         "@" + host + (authorityEnd == std::string::npos ? "" : repository.substr(authorityEnd));
}

// Writes the ssh config and the key to host files and returns the volumes that mount them into the
// task. The caller owns the files and removes them with deleteGitDeployKey.
Result<std::vector<openapi::ServiceVolumeSchema>> createGitDeployKey(
    OrchestratorClient& orchestrator, const openapi::ServiceRunVolumeGit& gitRepositorySecret,
    const std::string& containerId, const std::string& serviceUuid,
    const std::string& environmentUuid, const std::string& workspaceUuid,
    const std::string& volumeName) {
  const std::string dir = HostVolumePathPrefix() + "/" + containerId + "/" + volumeName;
  if (auto made = MakeDirectory(dir); !made) return Fail(made.error());
  const std::string configFile = dir + "/ssh_config";
  const std::string keyFile = dir + "/ssh_key";
  WriteSecretFile(configFile, kSshConfig);

  auto fields =
      GetGitSecret(orchestrator, gitRepositorySecret, serviceUuid, environmentUuid, workspaceUuid);
  if (!fields) return Fail(Wrap("failed to get ssh deploy key", fields.error()));
  std::string key = Field(*fields, "sshKey");
  if (key.empty()) return Failf("failed to get ssh key for git repository {}", volumeName);
  // OpenSSH can reject a private key whose last line is not ended, and a stored secret may have
  // lost its final newline.
  if (key.back() != '\n') key.push_back('\n');
  WriteSecretFile(keyFile, key);

  openapi::ServiceVolumeSchema keyVolume;
  keyVolume.Name = volumeName + "-git-deploy-key";
  keyVolume.Path = "/root/.ssh/ssh_key";
  keyVolume.FullHostPath = keyFile;
  // ssh refuses a private key that others can read.
  keyVolume.DirectoryPerms = "400";
  openapi::ServiceVolumeSchema configVolume;
  configVolume.Name = volumeName + "-git-deploy-key-ssh-config";
  configVolume.Path = "/root/.ssh/config";
  configVolume.FullHostPath = configFile;
  return std::vector<openapi::ServiceVolumeSchema>{keyVolume, configVolume};
}

// Removes the files but not the directory around them. A file already gone is no error, and one
// that cannot be removed does not keep the others from being tried.
void deleteGitDeployKey(const std::vector<openapi::ServiceVolumeSchema>& volumes) {
  for (const auto& volume : volumes) {
    std::error_code ec;
    fs::remove_all(volume.FullHostPath, ec);
  }
}

GitVolumes::GitVolumes(DockerCLIInterface& engine, ContainerOperations& containers,
                       OrchestratorClient& orchestrator)
    : GitVolumes(engine, containers, orchestrator, Options{}) {}

GitVolumes::GitVolumes(DockerCLIInterface& engine, ContainerOperations& containers,
                       OrchestratorClient& orchestrator, Options options)
    : engine_(engine), containers_(containers), orchestrator_(orchestrator), options_(options) {}

// Stops at the first volume that fails and returns its error; volumes pulled before it keep their
// content. A service without git volumes succeeds at once.
Result<> GitVolumes::PullGitVolume(const openapi::ListServicesResponseService& service,
                                   const openapi::ListServiceResponseReplica& replica) {
  std::vector<const openapi::ServiceVolumeSchema*> gitVolumes;
  for (const auto& volume : service.Volumes) {
    if (volume.IsGit) gitVolumes.push_back(&volume);
  }
  if (gitVolumes.empty()) return {};
  log::Print("[Docker] Pulling git volumes");
  std::vector<openapi::ServiceVolumeSchema> keyFiles;
  Result<> result;
  for (const auto* volume : gitVolumes) {
    result = pullOne(service, replica, *volume, keyFiles);
    if (!result) break;
  }
  // Runs after a failure too, because pullOne has added its key files to the list before it
  // launches the task.
  deleteGitDeployKey(keyFiles);
  return result;
}

Result<> GitVolumes::pullOne(const openapi::ListServicesResponseService& service,
                             const openapi::ListServiceResponseReplica& replica,
                             const openapi::ServiceVolumeSchema& volume,
                             std::vector<openapi::ServiceVolumeSchema>& keyFiles) {
  // The directory below is emptied: neither name may reach outside the volumes.
  if (auto checked = metadata::CheckPathComponent("container name", replica.ContainerId);
      !checked) {
    return Fail(checked.error());
  }
  if (auto checked = metadata::CheckPathComponent("volume name", volume.Name); !checked) {
    return Fail(checked.error());
  }
  // The task's own name also serves as a directory name for the key files, hence the same check on
  // it.
  const std::string name = gitSideTaskContainerId(replica.ContainerId, volume.Name);
  if (auto checked = metadata::CheckPathComponent("container name", name); !checked) {
    return Fail(checked.error());
  }
  const std::string hostDir =
      HostVolumePathPrefix() + "/" + replica.ContainerId + "/" + volume.Name;
  std::error_code ec;
  // The former content goes before the URL and the credentials are known, so a pull that fails
  // later does not bring it back.
  fs::remove_all(hostDir, ec);
  if (auto made = MakeDirectory(hostDir); !made) return Fail(made.error());

  const auto& secret = volume.GitRepositorySecret;
  auto url = getFullGitRepositoryUrl(orchestrator_, secret, volume.Name, service.ServiceUuid,
                                     service.EnvironmentUuid, service.WorkspaceUuid);
  if (!url) return Fail(Wrap("failed to build repository url", url.error()));

  // A copy, so the mount path changes for the task only and the service keeps the path its own
  // container uses.
  openapi::ServiceVolumeSchema gitVolume = volume;
  gitVolume.Path = "/git";
  gitVolume.FullHostPath = hostDir;
  std::vector<openapi::ServiceVolumeSchema> volumes = {gitVolume};
  if (structmap::MapInterfaceToString(secret.ClearCredentials, "login").empty()) {
    // Passing the task's name instead of the replica's puts the key files under the task's
    // directory, not in the one mounted at /git.
    auto keys = createGitDeployKey(orchestrator_, secret, name, service.ServiceUuid,
                                   service.EnvironmentUuid, service.WorkspaceUuid, volume.Name);
    if (!keys) return Fail(Wrap("failed to create git deploy key", keys.error()));
    keyFiles.insert(keyFiles.end(), keys->begin(), keys->end());
    volumes.insert(volumes.end(), keys->begin(), keys->end());
  }

  // A clean description: the service's identity (labels, job) and nothing of its container.
  openapi::ListServicesResponseService task;
  task.JobId = service.JobId;
  task.ServiceUuid = service.ServiceUuid;
  task.ServiceId = service.ServiceId;
  task.ServiceName = service.ServiceName;
  task.EnvironmentUuid = service.EnvironmentUuid;
  task.EnvironmentGroupUuid = service.EnvironmentGroupUuid;
  task.WorkspaceUuid = service.WorkspaceUuid;
  const auto image = containers_.GetPlatformImage("GIT");
  task.ServiceConfiguration.Docker.Image = image.Image;
  task.ServiceConfiguration.Docker.ImageVersion = image.ImageVersion;
  task.ServiceConfiguration.Docker.Args = R"(["safe-clone"])";
  task.EnvironmentVariables = {
      {.Key = "USER_ID", .Value = volume.DirectoryOwner.UserId},
      {.Key = "GROUP_ID", .Value = volume.DirectoryOwner.GroupId},
      {.Key = "PERMS", .Value = volume.DirectoryPerms},
      {.Key = "REPOSITORY", .Value = *url},
      {.Key = "BRANCH_OR_COMMIT", .Value = volume.GitBranchOrCommit},
  };
  task.Volumes = std::move(volumes);

  if (auto ran = containers_.RunContainer(task, name, true, false, std::nullopt); !ran) {
    removeGitTask(name, false);
    // The launch error may quote the task's environment, where REPOSITORY can hold the password.
    return Failf("failed to run git side task container {}: {}", name,
                 redact::Secrets(ran.error().message()));
  }
  auto exitCode = WaitForContainerExit(engine_, name, options_.cloneTimeout);
  // A wait that failed or timed out counts as a failure, like a non-zero exit code. Removal comes
  // before both returns below, so no outcome skips it.
  removeGitTask(name, !exitCode || *exitCode != 0);
  if (!exitCode) return Fail(Wrap("failed to wait for container to finish", exitCode.error()));
  if (*exitCode != 0) return Failf("container failed with exit code {}", *exitCode);
  return {};
}

// Cleans up after a task, whatever its end. With `failed`, the output is logged first, since it
// can no longer be read once the container is removed; a log that cannot be read does not stop the
// removal.
void GitVolumes::removeGitTask(const std::string& name, bool failed) {
  const Context background = Context::Background();
  if (failed) {
    // Its newest lines say why it failed; only a part of them is logged anyway.
    OutputCollector collector(kMaxLoggedOutput, Keep::kTail);
    auto read = engine_.ContainerLogs(
        background, name, {.ShowStdout = true, .ShowStderr = true},
        [&](std::string_view piece) { return collector.Feed(piece).has_value(); });
    auto output = read ? collector.Finish() : Result<DemultiplexedOutput>(Fail(read.error()));
    if (output) {
      // Redaction comes before the cap, so this cut cannot split a secret before it is looked for.
      log::Printf("[Docker] Git task {} failed: {}", name,
                  redact::Capped(redact::Secrets(output->out + output->err), kMaxLoggedOutput));
    }
  }
  // Its environment holds the repository URL with the password.
  (void)engine_.ContainerRemove(background, name, {.Force = true});
  // The hash its launch stored goes with it, and so does the directory that held it.
  (void)deleteContainerMetadata(name);
}

}  // namespace kestovan::docker
