#include "internal/docker/engine/engine_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace kestovan::docker {

using nlohmann::json;

namespace {

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

template <class T>
T Number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return T{};
  return it->get<T>();
}

bool Flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::map<std::string, std::string> TextMap(const json& object, const char* key) {
  std::map<std::string, std::string> result;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return result;
  for (const auto& [name, value] : it->items()) {
    result[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return result;
}

std::vector<std::string> TextList(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  return it->get<std::vector<std::string>>();
}

const json& Member(const json& object, const char* key) {
  static const json empty = json::object();
  auto it = object.find(key);
  return it == object.end() || !it->is_object() ? empty : *it;
}

}  // namespace

json ContainerCreateBody(const ContainerConfig& config, const HostConfig& host_config,
                         const NetworkingConfig& networking) {
  json body = json::object();
  body["Image"] = config.Image;
  if (!config.Hostname.empty()) body["Hostname"] = config.Hostname;
  body["Labels"] = config.Labels;
  body["Env"] = config.Env;
  if (config.Cmd) body["Cmd"] = *config.Cmd;
  if (!config.ExposedPorts.empty()) {
    json ports = json::object();
    for (const auto& port : config.ExposedPorts) ports[port] = json::object();
    body["ExposedPorts"] = ports;
  }

  json host = json::object();
  if (host_config.RestartPolicy) {
    host["RestartPolicy"] = {{"Name", host_config.RestartPolicy->Name},
                             {"MaximumRetryCount", host_config.RestartPolicy->MaximumRetryCount}};
  }
  if (!host_config.PidMode.empty()) host["PidMode"] = host_config.PidMode;
  if (!host_config.NetworkMode.empty()) host["NetworkMode"] = host_config.NetworkMode;
  if (host_config.NanoCpus > 0) host["NanoCpus"] = host_config.NanoCpus;
  if (host_config.Memory > 0) host["Memory"] = host_config.Memory;
  if (!host_config.Mounts.empty()) {
    json mounts = json::array();
    for (const auto& mount : host_config.Mounts) {
      mounts.push_back({{"Type", mount.Type}, {"Source", mount.Source}, {"Target", mount.Target}});
    }
    host["Mounts"] = mounts;
  }
  if (!host_config.DeviceRequests.empty()) {
    json requests = json::array();
    for (const auto& request : host_config.DeviceRequests) {
      requests.push_back({{"Driver", request.Driver},
                          {"Count", request.Count},
                          {"Capabilities", request.Capabilities}});
    }
    host["DeviceRequests"] = requests;
  }
  if (!host_config.PortBindings.empty()) {
    json bindings = json::object();
    for (const auto& [port, list] : host_config.PortBindings) {
      json entries = json::array();
      for (const auto& binding : list) {
        entries.push_back({{"HostIp", binding.HostIp}, {"HostPort", binding.HostPort}});
      }
      bindings[port] = entries;
    }
    host["PortBindings"] = bindings;
  }
  body["HostConfig"] = host;

  json endpoints = json::object();
  for (const auto& [network, settings] : networking.EndpointsConfig) {
    (void)settings;
    endpoints[network] = json::object();
  }
  body["NetworkingConfig"] = {{"EndpointsConfig", endpoints}};
  return body;
}

json ExecCreateBody(const ExecConfig& config) {
  json body = {{"AttachStdout", config.AttachStdout},
               {"AttachStderr", config.AttachStderr},
               {"Tty", config.Tty},
               {"Cmd", config.Cmd}};
  if (!config.Env.empty()) body["Env"] = config.Env;
  if (!config.User.empty()) body["User"] = config.User;
  if (!config.WorkingDir.empty()) body["WorkingDir"] = config.WorkingDir;
  return body;
}

json NetworkCreateBody(const std::string& name, const NetworkCreateOptions& options) {
  json body = {
      {"Name", name}, {"CheckDuplicate", options.CheckDuplicate}, {"Labels", options.Labels}};
  if (!options.Driver.empty()) body["Driver"] = options.Driver;
  return body;
}

std::string FiltersJson(const Filters& filters) {
  json object = json::object();
  for (const auto& [key, values] : filters) {
    json set = json::object();
    for (const auto& value : values) set[value] = true;
    object[key] = set;
  }
  return object.dump();
}

ContainerCreateResponse ContainerCreateResponseFrom(const json& object) {
  return ContainerCreateResponse{Text(object, "Id"), TextList(object, "Warnings")};
}

IDResponse IDResponseFrom(const json& object) { return IDResponse{Text(object, "Id")}; }

NetworkCreateResponse NetworkCreateResponseFrom(const json& object) {
  return NetworkCreateResponse{Text(object, "Id"), Text(object, "Warning")};
}

namespace {

// The members of an inspection that ContainerJSONFrom reads: `path` holds the keys from the
// top-level member down to the one being parsed. Of Config and NetworkSettings only Labels
// and Networks are kept; everything else is kept whole.
bool ReadFromInspection(const std::vector<std::string>& path) {
  static const std::set<std::string, std::less<>> kTopLevel = {
      "Id", "Name", "Image", "State", "Config", "NetworkSettings"};
  if (path.size() == 1) return kTopLevel.contains(path[0]);
  if (path.size() == 2 && path[0] == "Config") return path[1] == "Labels";
  if (path.size() == 2 && path[0] == "NetworkSettings") return path[1] == "Networks";
  return true;
}

// The inspection with only the members ReadFromInspection names.
json InspectionMembers(const std::string& text) {
  std::vector<std::string> path;
  return json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key) return true;
    // A key's depth counts the objects and arrays around it: 1 for a top-level member.
    path.resize(static_cast<size_t>(depth));
    path.back() = parsed.get<std::string>();
    return ReadFromInspection(path);
  });
}

}  // namespace

nlohmann::json ContainerJSON::Raw() const {
  json raw = json::parse(RawText, nullptr, /*allow_exceptions=*/false);
  return raw.is_discarded() ? json() : raw;
}

ContainerJSON ContainerJSONFrom(std::string text) {
  const json object = InspectionMembers(text);
  ContainerJSON result;
  result.ID = Text(object, "Id");
  result.Name = Text(object, "Name");
  result.Image = Text(object, "Image");
  if (auto it = object.find("State"); it != object.end() && it->is_object()) {
    ContainerState state;
    state.Status = Text(*it, "Status");
    state.Running = Flag(*it, "Running");
    state.OOMKilled = Flag(*it, "OOMKilled");
    state.ExitCode = Number<int>(*it, "ExitCode");
    state.Error = Text(*it, "Error");
    state.StartedAt = Text(*it, "StartedAt");
    state.FinishedAt = Text(*it, "FinishedAt");
    result.State = state;
  }
  result.Labels = TextMap(Member(object, "Config"), "Labels");
  const json& networks = Member(Member(object, "NetworkSettings"), "Networks");
  for (const auto& [name, endpoint] : networks.items()) {
    if (!endpoint.is_object()) continue;
    result.Networks[name] = EndpointInfo{Text(endpoint, "NetworkID"), Text(endpoint, "IPAddress"),
                                         TextList(endpoint, "Aliases")};
  }
  result.RawText = std::move(text);
  return result;
}

ContainerSummary ContainerSummaryFrom(const json& object) {
  ContainerSummary result;
  result.ID = Text(object, "Id");
  result.Names = TextList(object, "Names");
  result.Image = Text(object, "Image");
  result.ImageID = Text(object, "ImageID");
  result.Labels = TextMap(object, "Labels");
  result.State = Text(object, "State");
  result.Status = Text(object, "Status");
  result.Raw = object;
  return result;
}

ContainerWaitResponse ContainerWaitResponseFrom(const json& object) {
  ContainerWaitResponse result;
  result.StatusCode = Number<int64_t>(object, "StatusCode");
  result.Error = Text(Member(object, "Error"), "Message");
  return result;
}

ExecInspect ExecInspectFrom(const json& object) {
  ExecInspect result;
  result.ExecID = Text(object, "ID");
  result.ContainerID = Text(object, "ContainerID");
  result.Running = Flag(object, "Running");
  result.ExitCode = Number<int>(object, "ExitCode");
  result.Pid = Number<int>(object, "Pid");
  return result;
}

EventMessage EventMessageFrom(const json& object) {
  EventMessage result;
  result.Type = Text(object, "Type");
  result.Action = Text(object, "Action");
  result.Status = Text(object, "status");
  result.ID = Text(object, "id");
  result.From = Text(object, "from");
  const json& actor = Member(object, "Actor");
  result.Actor.ID = Text(actor, "ID");
  result.Actor.Attributes = TextMap(actor, "Attributes");
  result.Time = Number<int64_t>(object, "time");
  result.TimeNano = Number<int64_t>(object, "timeNano");
  return result;
}

ImageSummary ImageSummaryFrom(const json& object) {
  return ImageSummary{Text(object, "Id"), TextList(object, "RepoTags"),
                      TextList(object, "RepoDigests")};
}

NetworkResource NetworkResourceFrom(const json& object) {
  return NetworkResource{Text(object, "Name"), Text(object, "Id"), Text(object, "Driver"),
                         TextMap(object, "Labels")};
}

}  // namespace kestovan::docker
