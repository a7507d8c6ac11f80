// internal/docker/lifecycle/git_volume.hpp
//
// Git volumes: volumes whose content is a clone of a git repository, made afresh by a
// short-lived git task container each time the replica is (re)created. The volume's
// directory <volumes>/<replica>/<volume name> is wiped and handed to the git image, whose
// contract is: "safe-clone" clones REPOSITORY at BRANCH_OR_COMMIT into /git, gives the content
// USER_ID, GROUP_ID and PERMS, and ends with exit code 0 on success.
//
// Credentials: with a login, the password from the secret store goes into the repository URL
// (escaped as URL user information); without one, the secret's deploy key and an SSH
// configuration are written (0600) beside the git task and mounted into it, and deleted again
// when PullGitVolume returns. Because the task's environment then holds the password, the git
// task container is removed as soon as it has ended (its output logged first on a failure,
// with the user information taken out), its stored hash and metadata directory with it, and
// repositories are never logged with it.
//
// Only https, http, ssh and scp-like ("user@host:path") repositories are accepted, and the
// volume name must be a plain path component: the directory is emptied before the clone.
// The git task is built from a clean description (the service's identity, the git image and
// the five variables), so the service's command, registry, secrets, files and ports stay out
// of it. The host key is not checked (StrictHostKeyChecking no): there is no source of known
// hosts to check it against.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/docker/container/container_operations.hpp"
#include "internal/docker/container/orchestrator_client.hpp"
#include "internal/docker/engine/docker_cli.hpp"
#include "pkg/externals/orchestrator/generated/records.hpp"

namespace kestovan::docker {

// Whether `repository` is a kind of repository the git task may clone.
Result<> CheckGitRepository(const std::string& repository);
// Go's escaping of URL user information: alphanumerics and -_.~$&+,;= stay, the rest is %XX.
std::string EscapeUserinfo(const std::string& value);

Result<std::string> getFullGitRepositoryUrl(OrchestratorClient& orchestrator,
                                            const openapi::ServiceRunVolumeGit& gitRepositorySecret,
                                            const std::string& volumeName,
                                            const std::string& serviceUuid,
                                            const std::string& environmentUuid,
                                            const std::string& workspaceUuid);

Result<std::vector<openapi::ServiceVolumeSchema>> createGitDeployKey(
    OrchestratorClient& orchestrator, const openapi::ServiceRunVolumeGit& gitRepositorySecret,
    const std::string& containerId, const std::string& serviceUuid,
    const std::string& environmentUuid, const std::string& workspaceUuid,
    const std::string& volumeName);

// Deletes each record's FullHostPath with everything under it; errors are ignored.
void deleteGitDeployKey(const std::vector<openapi::ServiceVolumeSchema>& volumes);

class GitVolumes {
 public:
  struct Options {
    std::chrono::milliseconds cloneTimeout = std::chrono::seconds(60);
  };

  GitVolumes(DockerCLIInterface& engine, ContainerOperations& containers,
             OrchestratorClient& orchestrator);
  GitVolumes(DockerCLIInterface& engine, ContainerOperations& containers,
             OrchestratorClient& orchestrator, Options options);

  // Clones every git volume of the service for the replica, in order; the first failure ends.
  Result<> PullGitVolume(const openapi::ListServicesResponseService& service,
                         const openapi::ListServiceResponseReplica& replica);

 private:
  Result<> pullOne(const openapi::ListServicesResponseService& service,
                   const openapi::ListServiceResponseReplica& replica,
                   const openapi::ServiceVolumeSchema& volume,
                   std::vector<openapi::ServiceVolumeSchema>& keyFiles);
  // Logs the git task's output, without user information, when it failed; then removes it
  // with its hash file and metadata directory.
  void removeGitTask(const std::string& name, bool failed);

  DockerCLIInterface& engine_;
  ContainerOperations& containers_;
  OrchestratorClient& orchestrator_;
  Options options_;
};

}  // namespace kestovan::docker
