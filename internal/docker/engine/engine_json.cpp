#include "internal/docker/engine/engine_json.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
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

// Walks the members of an inspection without making values of them: most of the engine's
// answer is members nobody reads, which are only skipped past (their strings, and the brackets of
// their objects and arrays, are matched; what lies between is not checked). A member that is
// read is parsed by json::parse. A text that ends early or is cut wrongly fails with a
// json::parse_error, as json::parse fails on it.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : text_(text) {}

  // Whether the next value is an object (after blanks).
  bool AtObject() { return Peek() == '{'; }
  // Calls `on_member` with the key of each member of the object that comes next; it must read
  // the member's value (Skip, Parse or a nested Members).
  template <class Fn>
  void Members(Fn&& on_member) {
    Expect('{');
    if (Peek() == '}') {
      ++at_;
      return;
    }
    do {
      const std::string_view key = String();
      Expect(':');
      on_member(key);
    } while (Accept(','));
    Expect('}');
  }
  void Skip() {
    const char first = Peek();
    if (first == '"') {
      String();
    } else if (first == '{' || first == '[') {
      SkipNested();
    } else {
      const size_t start = at_;
      while (at_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[at_]) == npos) ++at_;
      if (at_ == start) Fail("a value");
    }
  }
  json Parse() {
    Peek();
    const size_t start = at_;
    Skip();
    return json::parse(text_.substr(start, at_ - start));
  }
  void End() {
    if (Peek() != '\0') Fail("the end of the answer");
  }

 private:
  static constexpr size_t npos = std::string_view::npos;

  // The next character after blanks, or '\0' at the end.
  char Peek() {
    while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != npos) ++at_;
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }
  void Expect(char c) {
    if (!Accept(c)) Fail(std::string(1, c).c_str());
  }
  // The text of a string, escapes as they are, and past its closing quote.
  std::string_view String() {
    Expect('"');
    const size_t start = at_;
    for (; At() != '"'; ++at_) {
      if (At() == '\\') ++at_;
    }
    return text_.substr(start, at_++ - start);
  }
  void SkipNested() {
    size_t depth = 0;
    do {
      const char c = At();
      if (c == '"') {
        String();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++at_;
    } while (depth > 0);
  }
  // The character at the scan's place; the end of the text fails.
  char At() {
    if (at_ >= text_.size()) Fail("more of the answer");
    return text_[at_];
  }
  [[noreturn]] void Fail(const char* expected) {
    throw json::parse_error::create(
        101, at_ + 1,
        fmt::format("syntax error while scanning the container inspection: expected {}", expected),
        nullptr);
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Of an object member, only the member `kept` is read; another value is read whole.
json OnlyMember(MemberScanner& scanner, std::string_view kept) {
  if (!scanner.AtObject()) return scanner.Parse();
  json object = json::object();
  scanner.Members([&](std::string_view key) {
    if (key == kept) {
      object[std::string(key)] = scanner.Parse();
    } else {
      scanner.Skip();
    }
  });
  return object;
}

// The members of an inspection that ContainerJSONFrom reads: Id, Name, Image and State whole,
// Labels of Config and Networks of NetworkSettings. An answer that is not an object is read
// whole (it has none of them).
json InspectionMembers(std::string_view text) {
  MemberScanner scanner(text);
  if (!scanner.AtObject()) return json::parse(text);
  json object = json::object();
  scanner.Members([&](std::string_view key) {
    if (key == "Id" || key == "Name" || key == "Image" || key == "State") {
      object[std::string(key)] = scanner.Parse();
    } else if (key == "Config") {
      object["Config"] = OnlyMember(scanner, "Labels");
    } else if (key == "NetworkSettings") {
      object["NetworkSettings"] = OnlyMember(scanner, "Networks");
    } else {
      scanner.Skip();
    }
  });
  scanner.End();
  return object;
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

ContainerSummary ContainerSummaryFrom(json object) {
  ContainerSummary result;
  result.ID = Text(object, "Id");
  result.Names = TextList(object, "Names");
  result.Image = Text(object, "Image");
  result.ImageID = Text(object, "ImageID");
  result.Labels = TextMap(object, "Labels");
  result.State = Text(object, "State");
  result.Status = Text(object, "Status");
  result.Raw = std::move(object);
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
