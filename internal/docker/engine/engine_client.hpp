// internal/docker/engine/engine_client.hpp
//
// EngineClient: DockerCLIInterface over the Docker Engine API, on the worker's HTTP client.
//
// Where the engine is comes from the standard engine variables and nothing else:
//   DOCKER_HOST         "unix:///path" or "tcp://host[:port]"; unset or empty: the local socket
//                       unix:///var/run/docker.sock. A tcp port defaults to 2375 (2376 with TLS).
//   DOCKER_CERT_PATH    directory of ca.pem, cert.pem and key.pem; setting it (or
//                       DOCKER_TLS_VERIFY) makes a tcp engine speak https. The engine's
//                       certificate is always verified, whatever DOCKER_TLS_VERIFY says;
//                       cert.pem and key.pem, when both are there, are presented as the
//                       client certificate.
//   DOCKER_TLS_VERIFY   see above; without DOCKER_CERT_PATH the files are looked for in
//                       $HOME/.docker.
//   DOCKER_API_VERSION  the API version to speak, as is. When unset, the client asks the engine
//                       (/_ping, its Api-Version header) before the first call and speaks the
//                       lower of that and kNewestApiVersion; a failed ping is tried again on the
//                       next call.
//
// An answer of status 400 or more becomes an error whose text is the daemon's "message"
// (its HttpStatus() gives the status back). Ordinary calls are bounded by the process-wide
// request time limit; streams (events, waits, exec output) only by their Context, and a pull
// fails when its progress stalls for the request time limit.
// Thread-safe: every call makes its own transfer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/docker/engine/docker_cli.hpp"

namespace kestovan::docker {

// The newest engine API version this client speaks.
inline constexpr char kNewestApiVersion[] = "1.41";

struct Endpoint {
  std::string host;              // DOCKER_HOST as understood, "unix:///var/run/docker.sock"
  std::string base_url;          // "http://localhost" for a socket, "https://h:2376", ...
  std::string unix_socket_path;  // empty for tcp
  std::string ca_file;           // empty: the system's trust anchors
  std::string cert_file;         // client certificate and key, empty when not found
  std::string key_file;
  std::string api_version;  // DOCKER_API_VERSION; empty: negotiated
};

// Reads the engine variables as they are now. A DOCKER_HOST that is neither unix nor tcp, or
// that cannot be read, fails with "unable to parse docker host `<value>`".
Result<Endpoint> EndpointFromEnvironment();

class EngineClient : public DockerCLIInterface {
 public:
  explicit EngineClient(Endpoint endpoint);

  // EngineClient from EndpointFromEnvironment(); no engine call is made.
  static Result<std::unique_ptr<EngineClient>> FromEnvironment();

  const Endpoint& endpoint() const { return endpoint_; }
  // The version calls use ("1.41"), negotiating it first when needed.
  Result<std::string> ApiVersion(const Context& ctx);

  Result<> Close() override;
  Result<ContainerCreateResponse> ContainerCreate(const Context& ctx, const ContainerConfig& config,
                                                  const HostConfig& host_config,
                                                  const NetworkingConfig& networking,
                                                  const std::string& platform,
                                                  const std::string& name) override;
  Result<DemultiplexedOutput> ContainerExecAttach(const Context& ctx, const std::string& exec_id,
                                                  const ExecStartCheck& options) override;
  Result<IDResponse> ContainerExecCreate(const Context& ctx, const std::string& container,
                                         const ExecConfig& config) override;
  Result<ExecInspect> ContainerExecInspect(const Context& ctx, const std::string& exec_id) override;
  Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& container) override;
  Result<> ContainerKill(const Context& ctx, const std::string& container,
                         const std::string& signal) override;
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx,
                                                      const ContainerListOptions& options) override;
  Result<> ContainerLogs(const Context& ctx, const std::string& container,
                         const ContainerLogsOptions& options,
                         const std::function<bool(std::string_view)>& on_body) override;
  Result<> ContainerRemove(const Context& ctx, const std::string& container,
                           const ContainerRemoveOptions& options) override;
  Result<> ContainerStart(const Context& ctx, const std::string& container,
                          const ContainerStartOptions& options) override;
  Result<nlohmann::json> ContainerStatsOneShot(const Context& ctx,
                                               const std::string& container) override;
  Result<> ContainerStop(const Context& ctx, const std::string& container,
                         const ContainerStopOptions& options) override;
  Result<ContainerWaitResponse> ContainerWait(const Context& ctx, const std::string& container,
                                              const std::string& condition) override;
  Result<> Events(const Context& ctx, const EventsOptions& options,
                  const std::function<bool(const EventMessage&)>& on_event) override;
  Result<std::vector<ImageSummary>> ImageList(const Context& ctx,
                                              const ImageListOptions& options) override;
  Result<> ImagePull(
      const Context& ctx, const std::string& reference, const ImagePullOptions& options,
      const std::function<void(const nlohmann::json&)>& on_progress = nullptr) override;
  Result<> ImageRemove(const Context& ctx, const std::string& image,
                       const ImageRemoveOptions& options) override;
  Result<NetworkCreateResponse> NetworkCreate(const Context& ctx, const std::string& name,
                                              const NetworkCreateOptions& options) override;
  Result<std::vector<NetworkResource>> NetworkList(const Context& ctx,
                                                   const NetworkListOptions& options) override;
  Result<> NetworkRemove(const Context& ctx, const std::string& network) override;

  // One engine call as the operations above make it (defined below).
  struct Call;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // Sends `call` and reads the whole answer. Names in `path` come escaped by the caller;
  // `query` values are escaped here.
  Result<Answer> Send(const Context& ctx, const Call& call);
  // Streams the answer body to `on_body` (false stops, which is a success).
  Result<int> Stream(const Context& ctx, const Call& call,
                     const std::function<bool(std::string_view)>& on_body);
  Result<std::string> Url(const Context& ctx, const Call& call);

  Endpoint endpoint_;
  std::mutex version_mu_;
  std::optional<std::string> negotiated_version_;  // guarded by version_mu_
};

struct EngineClient::Call {
  std::string method = "GET";
  std::string path;  // "/containers/json", without the version prefix
  std::vector<std::pair<std::string, std::string>> query{};
  std::optional<nlohmann::json> body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool versioned = true;       // false: no "/v1.xx" prefix
  bool streaming = false;      // no request time limit, only the Context
  bool stall_limited = false;  // a stream that moves no byte for the request time limit fails
  std::chrono::seconds extra_time{0};  // added to the request time limit (stop grace periods)
};

// The fromImage and tag of a pull: the tag is what follows the last ":" after the last "/", or
// the digest after "@" ("sha256:..."); a reference without either pulls "latest".
std::pair<std::string, std::string> SplitImageReference(const std::string& reference);

}  // namespace kestovan::docker
