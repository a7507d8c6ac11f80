// internal/monitoring/vector/vector_config.hpp
//
// The files of the log shipper and the log aggregator, rendered from the built-in templates of
// "config/monitoring" and written only when their content changed:
//   - the shipper's "vector.yaml" (template "vector-client.yml"), which tags every line with
//     the host's environment group and instance uuids;
//   - the aggregator's "vector.yaml" (template "vector-server.yml"), with one object-storage
//     sink per S3Endpoint record, and its backup replay script ".restore.sh" (template
//     "vector-logs-restore.sh").
// Values from the orchestrator never change a file's structure: the uuids must be in the uuid
// form (hexadecimal digits and "-"), and every field of an object-storage sink is written as a
// double-quoted YAML scalar with escapes; the object-storage path prefix never adds a
// placeholder of the aggregator to the archives' key prefixes. The aggregator's file carries the
// object-storage secret key and is made 0600 at every write. Pure apart from the files and log
// lines; thread-safe for different directories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/monitoring/recipe/s3_endpoint.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::vector {

inline constexpr std::string_view kConfigFileName = "vector.yaml";
inline constexpr std::string_view kRestoreScriptName = ".restore.sh";
// Where the shipper's container finds the engine's socket.
inline constexpr char kDefaultDockerSocket[] = "/var/run/docker.sock";
// Where the aggregator's container mounts its "backups" directory.
inline constexpr std::string_view kBackupPath = "/data/backups";

// One object-storage archive of the aggregator: the lines of `Input` written under the key
// prefix `Path`, which holds the aggregator's own placeholders ("%Y", "{{ service_id }}").
using S3Endpoint = monitoring::S3Endpoint;

// `endpointUrl` with "https://" in front, unless it already names a scheme ("http://...",
// "https://..."), which is kept.
std::string HttpsEndpoint(std::string_view endpointUrl);

// The two archives of a monitoring run's object storage (with its clear secret key): every
// line under "kestovan/<PathPrefix>/applogs/_all/...", load-balancer lines also under
// "kestovan/<PathPrefix>/accesslogs/{{ service_id }}/...". The prefix is written as literal
// text (each "%" as "%%"); a prefix holding "{{" or "}}" gives no archive, with a log line.
std::vector<S3Endpoint> S3Sinks(const openapi::EnvironmentMonitoringRunS3Endpoint& s3Endpoint);

// The host's engine socket that the shipper mounts: DOCKER_SOCKET_PATH when set and not empty,
// else kDefaultDockerSocket. Read at every call.
std::string DockerSocketPath();

// Succeeds when both ids are in the uuid form; otherwise "invalid environment group uuid ..."
// or "invalid instance uuid ...".
Result<> CheckHostIds(std::string_view environmentUuid, std::string_view instanceUuid);

// Renders the shipper's "vector.yaml" into `configDir`; whether it was written. Refuses ids
// that CheckHostIds refuses before writing.
Result<bool> WriteVectorClientConfig(const std::string& configDir, std::string_view environmentUuid,
                                     std::string_view instanceUuid);

// Renders the aggregator's "vector.yaml" into `configDir` (mode 0600); whether it was written.
Result<bool> WriteVectorServerConfig(const std::string& configDir,
                                     const std::vector<S3Endpoint>& sinks);

// Renders ".restore.sh" into `backupsDir`; whether it was written.
Result<bool> WriteRestoreScript(const std::string& backupsDir);

}  // namespace kestovan::vector
