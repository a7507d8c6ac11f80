// Workload entries of the mesh sidecars: registration with an existence check, and removal of
// the entries of services that no longer exist.
#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/spire/server_api.hpp"
#include "internal/spire/spire.hpp"

namespace kestovan::spire {
namespace {

// Selectors of another type are ignored by the lookups below, even if their value matches.
constexpr std::string_view kDockerSelector = "docker";
// The uuid follows the last colon directly, so service "s1" has the value
// "label:io.kestovan.service-uuid:s1".
constexpr std::string_view kServiceSelectorPrefix = "label:io.kestovan.service-uuid:";
constexpr std::string_view kSidecarSelector = "label:io.kestovan.side-task-name:envoy-proxy";

// A text that may stand as one segment of a SPIFFE id's path.
bool IsPathSegment(std::string_view segment) {
  // The slash is refused because it would split the text into further segments: "a/b" fails here
  // but passes IsPathOfSegments.
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find('/') == std::string_view::npos;
}

// A text that may stand as a SPIFFE id's path after its first "/": one segment or several
// joined by "/" (a service's "<environment>/<service id>").
bool IsPathOfSegments(std::string_view path) {
  // Each pass checks the text before the next slash and cuts it off with the slash. For
  // "env-1/api" the loop checks "env-1" and leaves "api".
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
    if (!IsPathSegment(path.substr(0, slash))) return false;
    path.remove_prefix(slash + 1);
  }
  // The rest after the last slash counts as well: "env-1/" leaves an empty rest and fails, as does
  // an empty path.
  return IsPathSegment(path);
}

bool HasSelector(const Entry& entry, std::string_view value) {
  for (const auto& selector : entry.selectors) {
    if (selector.type == kDockerSelector && selector.value == value) return true;
  }
  return false;
}

// The service uuid of a sidecar entry's selectors (the last one that names one), or empty.
std::string ServiceUuidOf(const Entry& entry) {
  // A later match overwrites an earlier one. A value that is only the prefix is passed over, so
  // the result can stay empty, which DeleteObsoleteEntries takes as a reason to keep the entry.
  std::string uuid;
  for (const auto& selector : entry.selectors) {
    const std::string& value = selector.value;
    if (selector.type == kDockerSelector && value.size() > kServiceSelectorPrefix.size() &&
        value.starts_with(kServiceSelectorPrefix)) {
      uuid = value.substr(kServiceSelectorPrefix.size());
    }
  }
  return uuid;
}

// The paths of one (host, id) pair below the trust domain.
struct EntryPaths {
  std::string spiffe;  // "/<id>"
  std::string parent;  // "/spire/agent/http_challenge/<host>"
};

// Whether the sidecar entry of `paths` for `service_uuid` exists. The parent's trust domain is
// not compared.
Result<bool> EntryExists(const ServerApi& api, const std::string& trust_domain,
                         const EntryPaths& paths, const std::string& service_uuid) {
  // The SPIFFE id narrows the list in the request; the parent and the selectors are compared here.
  auto entries = api.ListEntries(SpiffeId{trust_domain, paths.spiffe});
  if (!entries) return Fail(Wrap("failed to list entries", entries.error()));
  const std::string service_selector = std::string(kServiceSelectorPrefix) + service_uuid;
  for (const auto& entry : *entries) {
    // Further selectors on the entry, or another order of them, do not prevent a match.
    if (entry.parent_id.path == paths.parent && HasSelector(entry, service_selector) &&
        HasSelector(entry, kSidecarSelector)) {
      return true;
    }
  }
  return false;
}

// Builds just what EntryExists looks for: the same parent path and the same two selectors. Change
// both together, or a later run will not find the entries made here and will ask for them again.
Entry SidecarEntry(const std::string& trust_domain, const EntryPaths& paths,
                   const std::string& service_uuid) {
  Entry entry;
  entry.spiffe_id = {trust_domain, paths.spiffe};
  entry.parent_id = {trust_domain, paths.parent};
  for (const std::string& value :
       {std::string(kServiceSelectorPrefix) + service_uuid, std::string(kSidecarSelector)}) {
    entry.selectors.push_back({std::string(kDockerSelector), value});
  }
  return entry;
}

}  // namespace

void Client::CreateEntry(const std::vector<std::string>& hosts,
                         const std::map<std::string, std::string>& selectors) {
  // The method returns nothing, so the log is the only place where its failures show.
  auto api = Connection();
  if (!api) {
    log::Printf("[SPIRE] Failed to initialize gRPC client: {}", api.error());
    return;
  }
  const std::string& domain = settings_.SpireTrustDomain;
  // A forced host replaces each listed host; a variable that is set but empty counts as not set.
  const char* forced_host = std::getenv("FORCE_INSTANCE_PRIVATE_HOST");
  for (const std::string& listed_host : hosts) {
    const std::string host =
        forced_host != nullptr && *forced_host != '\0' ? forced_host : listed_host;
    for (const auto& [id, service_uuid] : selectors) {
      const EntryPaths paths{"/" + id, "/spire/agent/http_challenge/" + host};
      const std::string spiffe_id = fmt::format("spiffe://{}{}", domain, paths.spiffe);
      const std::string parent_id = fmt::format("spiffe://{}{}", domain, paths.parent);
      // Checked before the first call for the pair, so a refused host or id costs no request. The
      // texts are quoted in this log line since they may hold anything.
      if (!IsPathOfSegments(id) || !IsPathSegment(host)) {
        log::Printf(
            "[SPIRE] Skipping entry {} on {}: the host must be one path segment and the id "
            "segments joined by \"/\"",
            text::Quote(spiffe_id), text::Quote(parent_id));
        continue;
      }
      // Asked anew for each pair, right before the creation. With a forced host and two listed
      // hosts, the second round therefore finds the entries of the first and creates none twice.
      auto exists = EntryExists(**api, domain, paths, service_uuid);
      // Without an answer it is unknown whether the entry exists, so the pair is skipped and the
      // others go on.
      if (!exists) {
        log::Printf("[SPIRE] Failed to check if entry exists for {}: {}", spiffe_id,
                    exists.error());
        continue;
      }
      if (*exists) continue;
      auto created = (*api)->CreateEntry(SidecarEntry(domain, paths, service_uuid));
      if (!created) {
        log::Printf("[SPIRE] Failed to create entry {} on {}: {}", spiffe_id, parent_id,
                    created.error());
        continue;
      }
      // Guards front(), which must not be called on an empty vector.
      if (created->empty()) continue;
      const CreatedEntry& result = created->front();
      // One entry was sent, so the first result is its own. The call can succeed while this status
      // refuses the entry.
      if (result.status.code != 0) {
        log::Printf("[SPIRE] Failed to create entry {} on {}: {}", spiffe_id, parent_id,
                    result.status.message);
      } else {
        log::Printf("[SPIRE] Created Spiffe entry {} on {} (ID: {})", spiffe_id, parent_id,
                    result.entry.id);
      }
    }
  }
}

Result<> Client::DeleteObsoleteEntries(const std::set<std::string>& valid_service_uuids) {
  auto api = Connection();
  if (!api) return Fail(Wrap("failed to initialize gRPC client", api.error()));
  // No filter: entries of vanished services can only be found by going through the whole list.
  auto entries = (*api)->ListEntries(std::nullopt);
  if (!entries) return Fail(Wrap("failed to list entries", entries.error()));

  std::vector<std::string> obsolete;
  for (const auto& entry : *entries) {
    if (!HasSelector(entry, kSidecarSelector)) continue;
    const std::string uuid = ServiceUuidOf(entry);
    // An entry that names no service is kept. With an empty set of valid uuids, every sidecar
    // entry that does name one is marked.
    if (uuid.empty() || valid_service_uuids.contains(uuid)) continue;
    log::Printf("[SPIRE] Marking entry for deletion: {} (service UUID: {} no longer exists)",
                entry.id, uuid);
    obsolete.push_back(entry.id);
  }
  // Returns before the call, so the server is never sent an empty batch.
  if (obsolete.empty()) {
    log::Print("[SPIRE] No obsolete entries to delete");
    return {};
  }
  auto deleted = (*api)->DeleteEntries(obsolete);
  if (!deleted) return Fail(Wrap("failed to delete obsolete entries", deleted.error()));
  // A refusal of single entries is logged but does not fail the method; an entry that stays on the
  // server is listed again by the next run.
  for (const DeletedEntry& result : *deleted) {
    if (result.status.code != 0) {
      log::Printf("[SPIRE] Failed to delete entry {}: {}", result.id, result.status.message);
    } else {
      log::Printf("[SPIRE] Deleted obsolete entry {}", result.id);
    }
  }
  return {};
}

}  // namespace kestovan::spire
