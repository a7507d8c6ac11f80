// Client::NeedsContainerRestart, StopContainer, ContainerRemove, CleanupContainer and
// StopAndRemoveUnusedContainers: when a container is made again, and how it goes away.
#include <algorithm>
#include <iterator>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/container/client.hpp"
#include "internal/docker/container/container_hash.hpp"
#include "internal/docker/container/host_files.hpp"
#include "internal/docker/container/names.hpp"
#include "internal/docker/container/paths.hpp"
#include "internal/docker/state/lifecycle_state.hpp"
#include "internal/metadata/container_id.hpp"
#include "internal/metadata/path_component.hpp"

namespace kestovan::docker {
namespace {

// The first name of a listed container without the engine's leading "/".
std::string FirstName(const ContainerSummary& container) {
  // An unnamed container gives an empty text; otherwise "/web" becomes "web".
  if (container.Names.empty()) return "";
  std::string_view name = container.Names.front();
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

}  // namespace

// Decides in three steps: no known hash means create; a changed hash means replace, unless the
// replica is marked outdated; otherwise the engine's state and `freshStart` decide. In the replace
// and re-create cases the old container and its hash are removed here, before true is returned,
// but failures of that removal are ignored, so true does not prove that the name is free.
Result<bool> Client::NeedsContainerRestart(const openapi::ListServicesResponseService& service,
                                           const std::string& containerId, bool freshStart,
                                           bool isOutdated,
                                           std::optional<LocalContainerStatus>* observed) {
  auto hash = computeServiceHash(service);
  if (!hash) {
    log::Printf("[Hash] Error: {}", hash.error());
    return Fail(hash.error());
  }
  std::string stored;
  // A hash that cannot be read is not yet taken as "no container": restoreContainerHash gets a
  // chance first, and only an empty result from it leads to a new container.
  if (auto read = getContainerHash(containerId)) {
    stored = *read;
  } else {
    log::Printf("[Hash] Failed to load hash for {}: {}", containerId, read.error());
    stored = restoreContainerHash(containerId);
  }

  if (stored.empty()) {
    log::Printf("[Docker] No existing container for id {}, will create new one.", containerId);
    return true;
  }
  // With stored "a1" and computed "b2", a replica that is not outdated is replaced. An outdated
  // one falls through to the state check below and is kept as long as it runs.
  if (stored != *hash && !isOutdated) {
    log::Printf(
        "[Docker] Container {} hash changed from {} to {}, stopping and removing old container.",
        containerId, stored, *hash);
    (void)StopContainer(containerId, false, false);
    (void)deleteContainerHash(containerId);
    return true;
  }
  auto inspected = dockerClient_->ContainerInspect(Context::Background(), containerId);
  // A failed inspection or a missing state counts as not running.
  const bool running = inspected && inspected->State && inspected->State->Running;
  // Outside a fresh start a container that is not running is left alone, even when the inspection
  // failed, so that a stop by hand lasts.
  if (running || !freshStart) {
    if (!running) {
      log::Printf("[Docker] Container {} will not be recreated because of manual stop.",
                  containerId);
    }
    // Written only when the engine answered; otherwise the caller's value stays as it was, so
    // callers should pass in an empty optional.
    if (inspected && observed != nullptr) *observed = LocalStatusOf(*inspected);
    return false;
  }
  log::Printf(
      "[Docker] Container {} not running or inspect error (hash: {}, err: {}). Will "
      "recreate.",
      containerId, stored, inspected ? std::string("<nil>") : inspected.error().message());
  (void)ContainerRemove(containerId);
  (void)deleteContainerHash(containerId);
  return true;
}

// With `automaticRestart` the container is only stopped and stays in the engine without a mark.
// Without it the stop is marked as manual and the container is removed too. `ignoreError` silences
// the log lines about a failed or impossible stop but does not change the result. A container the
// engine does not know counts as success.
Result<> Client::StopContainer(const std::string& containerId, bool automaticRestart,
                               bool ignoreError) {
  log::Printf("[Docker] Stopping container {} (automaticRestart: {})", containerId,
              text::FormatBool(automaticRestart));
  if (!automaticRestart) {
    // The mark names the engine container it is for, so that it cannot swallow the end of a
    // later container of the same name; a container the engine does not know gets none.
    auto inspected = dockerClient_->ContainerInspect(Context::Background(), containerId);
    // The mark is set before the stop call because the container ends during that call; set
    // afterwards, it could come too late for whoever handles that end.
    if (inspected) {
      SetManualStopMark(containerId, inspected->ID);
    } else if (!inspected.error().IsNotFound()) {
      // The inspection failed for another reason, so the container may well exist; it is marked
      // without an id and the stop is still tried.
      SetManualStopMark(containerId, "");
    } else {
      // Nothing to stop or remove: both would only be told the same. The callers' job keys
      // keep anyone else from making a container of this name meanwhile.
      if (!ignoreError) {
        log::Printf("[Docker] Failed to stop container {}: {}", containerId, inspected.error());
      }
      log::Printf("[Docker] Container {} stopped and removed", containerId);
      return {};
    }
  }
  if (auto stopped = dockerClient_->ContainerStop(Context::Background(), containerId, {});
      !stopped) {
    if (!ignoreError) {
      log::Printf("[Docker] Failed to stop container {}: {}", containerId, stopped.error());
    }
    // The stop did not happen, so the mark is withdrawn; left in place it could pass a later,
    // unplanned end off as a manual stop.
    DropManualStopMark(containerId);
    // A container that vanished since the inspection is no failure. The removal below then gets
    // the same answer and lets it pass as well.
    if (!stopped.error().IsNotFound()) return stopped;
  }
  if (!automaticRestart) {
    if (auto removed = ContainerRemove(containerId); !removed) {
      log::Printf("[Docker] Failed to remove container {}: {}", containerId, removed.error());
      if (!removed.error().IsNotFound()) return removed;
    }
  }
  log::Printf("[Docker] Container {} stopped and removed", containerId);
  return {};
}

Result<> Client::ContainerRemove(const std::string& containerId) {
  log::Printf("[Docker] Removing container {}", containerId);
  // Force lets the engine remove a container that is still running, which matters to callers that
  // did not stop it first.
  return dockerClient_->ContainerRemove(Context::Background(), containerId, {.Force = true});
}

// Works from the container outwards: stop and removal, health checks, data, hash, image, side
// tasks, network, metadata. It calls itself for each side task, and the first failure there ends
// the clean-up with the main container's network and metadata still in place.
Result<> Client::CleanupContainer(const std::string& containerId, bool cleanVolumes) {
  if (!metadata::IsKestovanContainerId(containerId)) {
    log::Printf("[Docker] Container {} does not match Kestovan format, skipping cleanup",
                containerId);
    return Failf("Container {} does not match Kestovan format", containerId);
  }
  // The name becomes a directory that is deleted with everything in it.
  if (auto checked = metadata::CheckPathComponent("container name", containerId); !checked) {
    log::Printf("[Docker] Container {} does not match Kestovan format, skipping cleanup",
                text::Quote(containerId));
    return checked;
  }
  log::Printf("[Docker] Cleaning up container {}", containerId);

  // Read before the stop, which removes the container and with it the way to learn its image. When
  // it stays empty, the image step is skipped.
  std::string imageId;
  if (auto inspected = dockerClient_->ContainerInspect(Context::Background(), containerId)) {
    imageId = inspected->Image;
  }
  // A failure is held back until the health checks, the data and the hash are gone, and only then
  // returned; the image, side tasks and network are not touched in that case.
  auto stopped = StopContainer(containerId, false, true);
  StopHealthChecksForContainer(containerId, true);
  if (cleanVolumes) {
    (void)RemoveHostTree(HostVolumePathPrefix() + "/" + containerId);
    log::Printf("[Cleanup] Removed container and data for {}", containerId);
  }
  (void)deleteContainerHash(containerId);
  if (!stopped) {
    log::Printf("[Cleanup] Failed to clean container: {}", stopped.error());
    return stopped;
  }

  // All includes stopped containers, whose image must count as in use too. The same list serves
  // the search for side tasks below.
  auto containers = dockerClient_->ContainerList(Context::Background(), {.All = true});
  if (!containers) {
    log::Printf("[Cleanup] Failed to list containers: {}", containers.error());
    return Fail(containers.error());
  }
  if (!imageId.empty()) {
    const std::string ownName = "/" + containerId;
    // The container itself is left out, by its name with the engine's leading "/", so that a
    // leftover entry of it does not keep its own image.
    const bool used = std::any_of(containers->begin(), containers->end(), [&](const auto& c) {
      return !(!c.Names.empty() && c.Names.front() == ownName) && c.ImageID == imageId;
    });
    if (!used) {
      // Without Force the engine may still refuse, for instance when a container was created from
      // the image since the listing; that is logged and the clean-up goes on.
      if (auto removed = dockerClient_->ImageRemove(Context::Background(), imageId,
                                                    {.Force = false, .PruneChildren = true});
          !removed) {
        log::Printf("[Cleanup] Failed to remove image {}: {}", imageId, removed.error());
      } else {
        log::Printf("[Cleanup] Removed unused image {}", imageId);
      }
    }
  }
  for (const auto& container : *containers) {
    const std::string name = FirstName(container);
    // The first comparison keeps the method from calling itself for the same name. Side tasks are
    // cleaned with `cleanVolumes` false, so their volume directories stay.
    if (name != containerId && getMainFromSideTaskContainerId(name) == containerId) {
      if (auto cleaned = CleanupContainer(name, false); !cleaned) return cleaned;
    }
  }
  (void)dockerClient_->NetworkRemove(Context::Background(), containerId);
  (void)RemoveHostTree(containerMetadataPathPrefix() + "/" + containerId);
  log::Printf("[Docker] Cleanup done for container: {}", containerId);
  return {};
}

void Client::StopAndRemoveUnusedContainers(
    const std::vector<std::string>& expectedContainerIds,
    const std::function<std::vector<std::string>()>& alsoKept, jobmanager::Manager& jobs) {
  auto containers = dockerClient_->ContainerList(
      Context::Background(),
      {.All = true, .Filters = {{"label", {std::string(kLabelManaged) + "=true"}}}});
  // Without a listing nothing is known to be unused, so nothing is removed.
  if (!containers) {
    log::Printf("[Cleanup] Failed to list containers: {}", containers.error());
    return;
  }
  std::vector<std::string> kept = expectedContainerIds;
  if (alsoKept) std::ranges::move(alsoKept(), std::back_inserter(kept));
  // Side tasks first, so that a main container's clean-up does not find them half removed.
  std::stable_partition(containers->begin(), containers->end(), [](const ContainerSummary& c) {
    // A side task reached by this loop is cleaned with its volumes, whereas one found through its
    // main container would keep them.
    return c.Labels.contains(kLabelSideTaskName);
  });
  for (const auto& container : *containers) {
    if (container.Names.empty()) continue;
    auto main = container.Labels.find(kLabelMainContainerId);
    // A managed container without a main container id cannot be matched against the kept ids, so
    // it is left alone.
    if (main == container.Labels.end() || main->second.empty()) continue;
    // The main container's id is compared, not the container's own name, so a side task is kept
    // exactly as long as its main container is.
    if (std::ranges::find(kept, main->second) != kept.end()) continue;
    // Held for this pass of the loop only. Side tasks and their main container use the same key,
    // and a job that already has it makes the container wait for a later call.
    jobmanager::JobKey key(jobs, main->second);
    if (!key) {
      log::Printf("[Cleanup] Container {} is in progress, skipping its removal",
                  FirstName(container));
      continue;
    }
    (void)CleanupContainer(FirstName(container), true);
    (void)dockerClient_->NetworkRemove(Context::Background(), main->second);
  }
}

}  // namespace kestovan::docker
