/*
 * Turns Docker operations into HTTP requests to the engine and its answers into typed results. An
 * operation fills a Call with a method, an escaped path, query values and perhaps a JSON body;
 * Send then reads the whole answer into memory, while Stream hands the body on piece by piece.
 * Both build the address with Url, which may ping the engine first to settle the API version, and
 * the request with BuildRequest, which sets the time limits. The negotiated version is the one
 * piece of state that changes after construction, and version_mu_ guards it. JSON exceptions
 * thrown while an answer is read are turned into Result errors here.
 */
#include "internal/docker/engine/engine_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "internal/docker/engine/engine_json.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::docker {

using nlohmann::json;

namespace {

constexpr char kDefaultHost[] = "unix:///var/run/docker.sock";
// Enough of an error answer to carry the daemon's message; the rest is not read.
constexpr size_t kErrorBodyLimit = 64u << 10;

// An unset variable and an empty one both come out as "", so callers need no test but empty().
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A missing file and one the process may not read give the same false; the endpoint then leaves
// that path empty.
bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Every name put into a path is escaped as one segment, so a name holding "/" cannot reach
// another route (and one holding ".." makes the engine answer with a redirect, which counts as
// a failure).
std::string Escape(std::string_view text) { return http::QueryEscape(text); }

// "1.41" -> {1, 41}; anything else -> {0, 0}.
std::pair<int, int> VersionNumbers(const std::string& version) {
  // Versions are compared as number pairs because text order misleads: "1.9" sorts after "1.41" as
  // text, while {1, 9} is below {1, 41}.
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return {0, 0};
  return {major, minor};
}

// 304 ("already started", "already stopped") is an answer; a redirect never is, since no route
// of the engine redirects a well-formed path.
bool Failed(int status) { return status >= 300 && status != 304; }

// The daemon's message as text, the status as the error's code.
Error EngineError(int status, std::string message) {
  return HttpStatusError(std::move(message), status);
}

// A request to the engine at `endpoint`: its socket, or its TLS trust anchors and the client
// certificate a TLS engine asks for.
http::Request EndpointRequest(const Endpoint& endpoint, std::string method, std::string url) {
  http::Request request{.method = std::move(method), .url = std::move(url)};
  request.unix_socket_path = endpoint.unix_socket_path;
  request.ca_file = endpoint.ca_file;
  request.cert_file = endpoint.cert_file;
  request.key_file = endpoint.key_file;
  return request;
}

// What `read` makes of an answer, or the error of a JSON library exception it throws.
template <class T, class Fn>
Result<T> Read(const std::string& what, Fn&& read) {
  // Only JSON exceptions are caught; others pass through to the caller. `what` names the answer in
  // the message, as in "the container list".
  try {
    return read();
  } catch (const json::exception& e) {
    return Failf("cannot read the engine's answer to {}: {}", what, e.what());
  }
}

// Parses inside the lambda handed to Read, so malformed text and a member of the wrong type end in
// the same kind of error.
template <class T, class Fn>
Result<T> Decode(const std::string& what, const std::string& body, Fn&& from) {
  return Read<T>(what, [&] { return from(json::parse(body)); });
}

// A false flag is left out of the query instead of being sent as "0", which leaves the engine to
// its own default.
void SetFlag(std::vector<std::pair<std::string, std::string>>& query, const char* name,
             bool value) {
  if (value) query.emplace_back(name, "1");
}

}  // namespace

// Works through DOCKER_HOST from the left: scheme, then address, then port. TLS is settled before
// the port because the default port depends on it. The refusals share one message that quotes the
// whole value, not the part that failed.
Result<Endpoint> EndpointFromEnvironment() {
  Endpoint endpoint;
  std::string host = Env("DOCKER_HOST");
  if (host.empty()) host = kDefaultHost;
  endpoint.host = host;
  endpoint.api_version = Env("DOCKER_API_VERSION");
  auto refuse = [&] { return Failf("unable to parse docker host `{}`", host); };

  if (host.starts_with("unix://")) {
    endpoint.unix_socket_path = host.substr(7);
    if (endpoint.unix_socket_path.empty() || endpoint.unix_socket_path[0] != '/') return refuse();
    // HTTP still needs a host in its URL; with a socket path set, this name does not decide where
    // the request goes.
    endpoint.base_url = "http://localhost";
    return endpoint;
  }
  if (!host.starts_with("tcp://")) return refuse();

  std::string address = host.substr(6);
  if (address.ends_with("/")) address.pop_back();
  if (address.empty() || address.find_first_of("/?#@ ") != std::string::npos) return refuse();
  std::string cert_dir = Env("DOCKER_CERT_PATH");
  // Either variable is enough, and for DOCKER_TLS_VERIFY being non-empty is what counts, not its
  // value.
  bool tls = !cert_dir.empty() || !Env("DOCKER_TLS_VERIFY").empty();
  // Host part and port: "[v6]:port", "[v6]", "name:port", "name".
  std::string port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket. For
  // "[::1]:4243" the bracket closes at index 4, index 5 must be ":", the port is "4243" and the
  // address is cut back to "[::1]". The port is copied before the cut that would remove it.
  if (address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return refuse();
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') return refuse();
      port = address.substr(close + 2);
      address.resize(close + 1);
    }
  } else if (auto colon = address.rfind(':'); colon != std::string::npos) {
    port = address.substr(colon + 1);
    address.resize(colon);
  }
  if (address.empty() || address == "[]") return refuse();
  // An address ending in a bare colon, such as "name:", also gets here with an empty port and
  // takes the default.
  if (port.empty()) port = tls ? "2376" : "2375";
  if (port.find_first_not_of("0123456789") != std::string::npos) return refuse();
  endpoint.base_url = fmt::format("{}://{}:{}", tls ? "https" : "http", address, port);
  if (tls) {
    if (cert_dir.empty()) cert_dir = Env("HOME") + "/.docker";
    // Each file is looked for on its own, and one that is not readable leaves its member empty
    // without failing the call.
    for (auto [file, member] :
         {std::pair{"/ca.pem", &endpoint.ca_file}, std::pair{"/cert.pem", &endpoint.cert_file},
          std::pair{"/key.pem", &endpoint.key_file}}) {
      if (Readable(cert_dir + file)) *member = cert_dir + file;
    }
    // A certificate is presented only with its key.
    if (endpoint.cert_file.empty() || endpoint.key_file.empty()) {
      endpoint.cert_file.clear();
      endpoint.key_file.clear();
    }
  }
  return endpoint;
}

std::pair<std::string, std::string> SplitImageReference(const std::string& reference) {
  // The digest is looked for first because it holds a colon itself:
  // "reg.internal/api@sha256:0123abcd" would otherwise be cut before "0123abcd".
  if (auto at = reference.find('@'); at != std::string::npos) {
    return {reference.substr(0, at), reference.substr(at + 1)};
  }
  auto slash = reference.rfind('/');
  auto colon = reference.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {reference.substr(0, colon), reference.substr(colon + 1)};
  }
  return {reference, "latest"};
}

EngineClient::EngineClient(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

Result<std::unique_ptr<EngineClient>> EngineClient::FromEnvironment() {
  auto endpoint = EndpointFromEnvironment();
  if (!endpoint) return Fail(endpoint.error());
  return std::make_unique<EngineClient>(std::move(*endpoint));
}

// Takes the version from the endpoint, then from an earlier negotiation, and only then from a
// ping. A version given in the endpoint is used unchecked, even above kNewestApiVersion.
Result<std::string> EngineClient::ApiVersion(const Context& ctx) {
  if (!endpoint_.api_version.empty()) return endpoint_.api_version;
  {
    // The lock is released before the ping so that no caller waits on another's network transfer.
    // First calls made at the same time may therefore each ping; the last one to finish sets the
    // remembered version.
    std::lock_guard lock(version_mu_);
    if (negotiated_version_) return *negotiated_version_;
  }
  http::Request request = EndpointRequest(endpoint_, "GET", endpoint_.base_url + "/_ping");
  request.timeout = http::RequestTimeLimit();
  auto response = http::Do(ctx, request);
  // Nothing is stored when the transfer fails, which is what makes the next call ping again.
  if (!response) return Fail(response.error());
  // An engine too old to say its version speaks at least the oldest version still served.
  std::string version = response->Header("Api-Version").value_or("1.24");
  // A version that cannot be read counts as {0, 0} and is replaced by the newest one, as is a
  // higher one: "1.45" gives {1, 45}, above {1, 41}, so "1.41" is spoken. "1.30" stays as it is.
  if (VersionNumbers(version) == std::pair{0, 0} ||
      VersionNumbers(version) > VersionNumbers(kNewestApiVersion)) {
    version = kNewestApiVersion;
  }
  std::lock_guard lock(version_mu_);
  negotiated_version_ = version;
  return version;
}

Result<std::string> EngineClient::Url(const Context& ctx, const Call& call) {
  std::string url = endpoint_.base_url;
  if (call.versioned) {
    auto version = ApiVersion(ctx);
    if (!version) return Fail(version.error());
    url += "/v" + *version;
  }
  url += call.path;
  char separator = '?';
  for (const auto& [name, value] : call.query) {
    url += separator + Escape(name) + "=" + Escape(value);
    separator = '&';
  }
  return url;
}

namespace {

// The limits follow from two flags. An ordinary call gets the request time limit plus its extra
// time; a streaming one gets no overall limit, and with stall_limited a limit on how long it may
// stand still.
http::Request BuildRequest(const Endpoint& endpoint, const EngineClient::Call& call,
                           std::string url) {
  http::Request request = EndpointRequest(endpoint, call.method, std::move(url));
  for (const auto& [name, value] : call.headers) request.headers.push_back({name, value});
  if (call.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = call.body->dump();
  }
  if (!call.streaming) request.timeout = http::RequestTimeLimit() + call.extra_time;
  if (call.stall_limited) request.stall_timeout = http::RequestTimeLimit();
  return request;
}

}  // namespace

// Used where the answer is read as one piece. A failed status becomes an error with the daemon's
// message, so operations that get an Answer need not look at its status.
Result<EngineClient::Answer> EngineClient::Send(const Context& ctx, const Call& call) {
  auto url = Url(ctx, call);
  if (!url) return Fail(url.error());
  auto response = http::Do(ctx, BuildRequest(endpoint_, call, std::move(*url)));
  if (!response) return Fail(response.error());
  if (Failed(response->status)) {
    return Fail(EngineError(response->status, DaemonMessage(response->status, response->body)));
  }
  return Answer{response->status, std::move(response->body)};
}

Result<int> EngineClient::Stream(const Context& ctx, const Call& call,
                                 const std::function<bool(std::string_view)>& on_body) {
  auto url = Url(ctx, call);
  if (!url) return Fail(url.error());
  // Stays 0 until the head arrives. Failed(0) is false, so a transfer that breaks before any head
  // is reported through `response` below.
  int status = 0;
  std::string error_body;
  http::StreamCallbacks callbacks{
      .on_head =
          [&](const http::Response& head) {
            status = head.status;
            return true;
          },
      .on_body =
          [&](std::string_view piece) {
            if (Failed(status)) {
              // An error body is collected here and not shown to on_body, which may expect log
              // frames or JSON lines. The subtraction cannot wrap, since the size stops at the
              // limit: with 65000 bytes held, 536 more are taken and the transfer ends.
              error_body.append(piece.substr(0, kErrorBodyLimit - error_body.size()));
              return error_body.size() < kErrorBodyLimit;
            }
            return on_body(piece);
          },
  };
  auto response = http::DoStreaming(ctx, BuildRequest(endpoint_, call, std::move(*url)), callbacks);
  // The status is looked at before the transfer's own result, so the daemon's message wins even if
  // reading its error body broke off.
  if (Failed(status)) return Fail(EngineError(status, DaemonMessage(status, error_body)));
  if (!response) return Fail(response.error());
  return status;
}

// Nothing to release: the client's members are its endpoint and the remembered version, not an
// open connection.
Result<> EngineClient::Close() { return {}; }

Result<ContainerCreateResponse> EngineClient::ContainerCreate(
    const Context& ctx, const ContainerConfig& config, const HostConfig& host_config,
    const NetworkingConfig& networking, const std::string& platform, const std::string& name) {
  Call call{.method = "POST", .path = "/containers/create"};
  // An empty name or platform is left out of the query, so the engine makes the choice itself.
  if (!name.empty()) call.query.emplace_back("name", name);
  if (!platform.empty()) call.query.emplace_back("platform", platform);
  call.body = ContainerCreateBody(config, host_config, networking);
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return Decode<ContainerCreateResponse>("the container create", answer->body,
                                         ContainerCreateResponseFrom);
}

Result<IDResponse> EngineClient::ContainerExecCreate(const Context& ctx,
                                                     const std::string& container,
                                                     const ExecConfig& config) {
  Call call{.method = "POST", .path = "/containers/" + Escape(container) + "/exec"};
  call.body = ExecCreateBody(config);
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return Decode<IDResponse>("the exec create", answer->body, IDResponseFrom);
}

// With a terminal the engine sends plain bytes, kept in `raw`; without one stdout and stderr come
// multiplexed in frames, and the collector takes them apart.
Result<DemultiplexedOutput> EngineClient::ContainerExecAttach(const Context& ctx,
                                                              const std::string& exec_id,
                                                              const ExecStartCheck& options) {
  Call call{.method = "POST", .path = "/exec/" + Escape(exec_id) + "/start", .streaming = true};
  call.body = json{{"Detach", options.Detach}, {"Tty", options.Tty}};
  // The command waits on its output pipe until someone reads it, so everything is read here,
  // kept only up to the collector's limit.
  OutputCollector collector;
  DemultiplexedOutput raw;
  constexpr size_t kLimit = 1u << 20;
  auto streamed = Stream(ctx, call, [&](std::string_view piece) {
    if (options.Tty) {
      // The inner min keeps the subtraction from going below zero once the buffer is full. With
      // 1048000 bytes held, a piece of 1000 adds 576 and counts 424 as dropped. Returning true
      // even then keeps the command's pipe moving.
      size_t keep = std::min(piece.size(), kLimit - std::min(kLimit, raw.out.size()));
      raw.out.append(piece.substr(0, keep));
      raw.dropped += piece.size() - keep;
      return true;
    }
    // A piece the collector refuses stops the stream, which Stream counts as a success; the result
    // then rests on Finish().
    return collector.Feed(piece).has_value();
  });
  if (!streamed) return Fail(streamed.error());
  // Without a terminal nothing was written to `raw`, so a detached start returns it empty.
  if (options.Tty || options.Detach) return raw;
  return collector.Finish();
}

Result<ExecInspect> EngineClient::ContainerExecInspect(const Context& ctx,
                                                       const std::string& exec_id) {
  auto answer = Send(ctx, Call{.path = "/exec/" + Escape(exec_id) + "/json"});
  if (!answer) return Fail(answer.error());
  return Decode<ExecInspect>("the exec inspection", answer->body, ExecInspectFrom);
}

Result<ContainerJSON> EngineClient::ContainerInspect(const Context& ctx,
                                                     const std::string& container) {
  auto answer = Send(ctx, Call{.path = "/containers/" + Escape(container) + "/json"});
  if (!answer) return Fail(answer.error());
  // The body is moved into the result instead of being parsed to a json value here, so `answer`
  // must not be read after this. Read still catches the exceptions of the reader.
  return Read<ContainerJSON>("the container inspection",
                             [&] { return ContainerJSONFrom(std::move(answer->body)); });
}

Result<> EngineClient::ContainerKill(const Context& ctx, const std::string& container,
                                     const std::string& signal) {
  Call call{.method = "POST", .path = "/containers/" + Escape(container) + "/kill"};
  if (!signal.empty()) call.query.emplace_back("signal", signal);
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<std::vector<ContainerSummary>> EngineClient::ContainerList(
    const Context& ctx, const ContainerListOptions& options) {
  Call call{.path = "/containers/json"};
  SetFlag(call.query, "all", options.All);
  if (!options.Filters.empty()) call.query.emplace_back("filters", FiltersJson(options.Filters));
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  // The reader takes the answer's text itself, hence Read and not Decode, which would build a json
  // value first.
  return Read<std::vector<ContainerSummary>>("the container list",
                                             [&] { return ContainerSummariesFrom(answer->body); });
}

// Passes the body on as it arrives, still multiplexed for a container without a terminal; the
// caller takes the frames apart. The call is not marked as streaming, so the request time limit
// covers the whole read.
Result<> EngineClient::ContainerLogs(const Context& ctx, const std::string& container,
                                     const ContainerLogsOptions& options,
                                     const std::function<bool(std::string_view)>& on_body) {
  Call call{.path = "/containers/" + Escape(container) + "/logs"};
  SetFlag(call.query, "stdout", options.ShowStdout);
  SetFlag(call.query, "stderr", options.ShowStderr);
  if (!options.Tail.empty()) call.query.emplace_back("tail", options.Tail);
  auto streamed = Stream(ctx, call, on_body);
  if (!streamed) return Fail(streamed.error());
  return {};
}

Result<> EngineClient::ContainerRemove(const Context& ctx, const std::string& container,
                                       const ContainerRemoveOptions& options) {
  Call call{.method = "DELETE", .path = "/containers/" + Escape(container)};
  SetFlag(call.query, "v", options.RemoveVolumes);
  SetFlag(call.query, "link", options.RemoveLinks);
  SetFlag(call.query, "force", options.Force);
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<> EngineClient::ContainerStart(const Context& ctx, const std::string& container,
                                      const ContainerStartOptions&) {
  // Starting a container that already runs is answered with 304, which Failed lets through, so it
  // succeeds here.
  auto answer =
      Send(ctx, Call{.method = "POST", .path = "/containers/" + Escape(container) + "/start"});
  if (!answer) return Fail(answer.error());
  return {};
}

Result<json> EngineClient::ContainerStatsOneShot(const Context& ctx, const std::string& container) {
  Call call{.path = "/containers/" + Escape(container) + "/stats"};
  // "stream" 0 makes the engine send one sample and end, as Send needs to see the end of the body;
  // "one-shot" saves the wait for a second sample.
  call.query = {{"stream", "0"}, {"one-shot", "1"}};
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return Decode<json>("the statistics", answer->body, [](json j) { return j; });
}

Result<> EngineClient::ContainerStop(const Context& ctx, const std::string& container,
                                     const ContainerStopOptions& options) {
  Call call{.method = "POST", .path = "/containers/" + Escape(container) + "/stop"};
  // Without a time the engine applies the container's own grace period (10 s by default).
  call.extra_time = std::chrono::seconds(options.Timeout.value_or(10));
  if (options.Timeout) call.query.emplace_back("t", std::to_string(*options.Timeout));
  if (!options.Signal.empty()) call.query.emplace_back("signal", options.Signal);
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<ContainerWaitResponse> EngineClient::ContainerWait(const Context& ctx,
                                                          const std::string& container,
                                                          const std::string& condition) {
  // The answer comes when the container stops: no request time limit, but the body limit of
  // every answer.
  Call call{
      .method = "POST", .path = "/containers/" + Escape(container) + "/wait", .streaming = true};
  if (!condition.empty()) call.query.emplace_back("condition", condition);
  // Send is used although the call is marked as streaming: the mark lifts the time limit, while
  // the short JSON answer is still read whole.
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return Decode<ContainerWaitResponse>("the container wait", answer->body,
                                       ContainerWaitResponseFrom);
}

// Three things can end the stream: on_event returning false, a line that cannot be read, or the
// transfer itself. `stopped` and `failure` record the first two, since Stream reports a callback's
// stop as a success.
Result<> EngineClient::Events(const Context& ctx, const EventsOptions& options,
                              const std::function<bool(const EventMessage&)>& on_event) {
  Call call{.path = "/events", .streaming = true};
  if (!options.Since.empty()) call.query.emplace_back("since", options.Since);
  if (!options.Filters.empty()) call.query.emplace_back("filters", FiltersJson(options.Filters));
  LineSplitter lines;
  bool stopped = false;
  std::optional<Error> failure;
  auto on_line = [&](std::string_view line) {
    // JSON exceptions must not escape through the HTTP callback, so they are stored and the stream
    // is ended by returning false.
    try {
      if (!on_event(EventMessageFrom(json::parse(line)))) stopped = true;
    } catch (const json::exception& e) {
      failure = Errorf("cannot read an engine event: {}", e.what());
    }
    return !stopped && !failure;
  };
  auto streamed = Stream(ctx, call, [&](std::string_view piece) {
    // Pieces need not end where lines do; the splitter is shared by all of them so that a line cut
    // in two can be joined.
    auto fed = lines.Feed(piece, on_line);
    if (!fed) failure = fed.error();
    return fed.value_or(false);
  });
  // The order matters: a reading failure comes first, then the caller's own stop, and only then
  // the transfer's error.
  if (failure) return Fail(*failure);
  if (stopped) return {};
  if (!streamed) return Fail(streamed.error());
  return {};  // the engine ended the stream
}

Result<std::vector<ImageSummary>> EngineClient::ImageList(const Context& ctx,
                                                          const ImageListOptions& options) {
  Call call{.path = "/images/json"};
  SetFlag(call.query, "all", options.All);
  if (!options.Filters.empty()) call.query.emplace_back("filters", FiltersJson(options.Filters));
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return Decode<std::vector<ImageSummary>>("the image list", answer->body, [](const json& j) {
    std::vector<ImageSummary> list;
    // A JSON null has no elements to loop over, so it gives an empty list and not an error.
    for (const auto& item : j) list.push_back(ImageSummaryFrom(item));
    return list;
  });
}

// A status below 300 does not yet mean success here. The progress lines are read to the end of the
// stream, and the first one with an "error" member decides the result.
Result<> EngineClient::ImagePull(const Context& ctx, const std::string& reference,
                                 const ImagePullOptions& options,
                                 const std::function<void(const json&)>& on_progress) {
  auto [from_image, tag] = SplitImageReference(reference);
  Call call{.method = "POST", .path = "/images/create", .streaming = true, .stall_limited = true};
  call.query = {{"fromImage", from_image}, {"tag", tag}};
  if (!options.RegistryAuth.empty())
    call.headers.emplace_back("X-Registry-Auth", options.RegistryAuth);
  // The engine answers 200 before it knows the outcome; a failure comes as a progress line
  // {"errorDetail": {"message": ...}, "error": ...}.
  LineSplitter lines;
  std::optional<Error> failure;
  auto on_line = [&](std::string_view line) {
    try {
      json message = json::parse(line);
      // Called before the check for an error, so the caller also sees the line that fails the
      // pull.
      if (on_progress) on_progress(message);
      if (message.is_object() && message.contains("error")) {
        std::string text;
        if (message.contains("errorDetail") && message["errorDetail"].is_object()) {
          text = message["errorDetail"].value("message", "");
        }
        // The detail's message is preferred. Without one the plain "error" text is used, and an
        // "error" that is not a string is kept as JSON text so that the cause is not lost.
        if (text.empty()) {
          text = message["error"].is_string() ? message["error"].get<std::string>()
                                              : message["error"].dump();
        }
        failure = Error(text);
      }
    } catch (const json::exception& e) {
      failure = Errorf("cannot read the pull progress: {}", e.what());
    }
    return !failure;
  };
  auto streamed = Stream(ctx, call, [&](std::string_view piece) {
    auto fed = lines.Feed(piece, on_line);
    if (!fed) failure = fed.error();
    return fed.value_or(false);
  });
  if (failure) return Fail(*failure);
  if (!streamed) return Fail(streamed.error());
  // The last line may come without a line break, so the rest is handed to on_line here. That can
  // set `failure` too, hence both are checked; skipping this step could turn a final error line
  // into a success.
  if (auto last = lines.Finish(on_line); !last || failure) {
    return Fail(failure ? *failure : last.error());
  }
  return {};
}

Result<> EngineClient::ImageRemove(const Context& ctx, const std::string& image,
                                   const ImageRemoveOptions& options) {
  Call call{.method = "DELETE", .path = "/images/" + Escape(image)};
  SetFlag(call.query, "force", options.Force);
  // The engine's flag has the opposite sense: PruneChildren false sends noprune=1, and true sends
  // nothing.
  SetFlag(call.query, "noprune", !options.PruneChildren);
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<NetworkCreateResponse> EngineClient::NetworkCreate(const Context& ctx,
                                                          const std::string& name,
                                                          const NetworkCreateOptions& options) {
  Call call{.method = "POST", .path = "/networks/create"};
  call.body = NetworkCreateBody(name, options);
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return Decode<NetworkCreateResponse>("the network create", answer->body,
                                       NetworkCreateResponseFrom);
}

Result<std::vector<NetworkResource>> EngineClient::NetworkList(const Context& ctx,
                                                               const NetworkListOptions& options) {
  Call call{.path = "/networks"};
  if (!options.Filters.empty()) call.query.emplace_back("filters", FiltersJson(options.Filters));
  auto answer = Send(ctx, call);
  if (!answer) return Fail(answer.error());
  return Decode<std::vector<NetworkResource>>("the network list", answer->body, [](const json& j) {
    std::vector<NetworkResource> list;
    // As with images, a null answer gives an empty list, while an element of the wrong type fails
    // the whole call.
    for (const auto& item : j) list.push_back(NetworkResourceFrom(item));
    return list;
  });
}

Result<> EngineClient::NetworkRemove(const Context& ctx, const std::string& network) {
  auto answer = Send(ctx, Call{.method = "DELETE", .path = "/networks/" + Escape(network)});
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace kestovan::docker
