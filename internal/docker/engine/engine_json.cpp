#include "internal/docker/engine/engine_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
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

// A reader of the answers the worker asks for on every services message (an inspection, the
// container list), which are mostly members nobody reads: it walks the text and decodes the
// members a typed field comes from where they stand, and only skips past the others (their
// strings, and the brackets of their objects and arrays, are matched; what lies between is not
// checked). A value read is held to the same rules as json's own reading: a string that is not
// one fails with a json::type_error, a text that ends early or is cut wrongly with a
// json::parse_error.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  // The next character after blanks, or '\0' at the end.
  char Peek() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  // Calls `on_member` with the key of each member of the object that comes next (a view that
  // lasts until the member's value is read); it must read the member's value.
  template <class Fn>
  void Members(Fn&& on_member) {
    Expect('{');
    if (Accept('}')) return;
    std::string scratch;
    do {
      Peek();
      const std::string_view key = StringValue(scratch);
      Expect(':');
      on_member(key);
    } while (Accept(','));
    Expect('}');
  }
  // Calls `on_element` for each element of the array that comes next; it must read the element.
  template <class Fn>
  void Elements(Fn&& on_element) {
    Expect('[');
    if (Accept(']')) return;
    do {
      on_element();
    } while (Accept(','));
    Expect(']');
  }
  void Skip() {
    const char first = Peek();
    if (first == '"') {
      RawString();
    } else if (first == '{' || first == '[') {
      SkipNested();
    } else {
      const size_t start = at_;
      while (at_ < text_.size() && !IsBlank(text_[at_]) && text_[at_] != ',' && text_[at_] != '}' &&
             text_[at_] != ']') {
        ++at_;
      }
      if (at_ == start) Fail("a value");
    }
  }
  void End() {
    if (Peek() != '\0') Fail("the end of the answer");
  }
  // The value that starts here, read by json.
  json Value() {
    Peek();
    const size_t start = at_;
    Skip();
    return json::parse(text_.substr(start, at_ - start));
  }

  // A string; null reads as empty.
  std::string Text() {
    const char first = Peek();
    if (first == '"') {
      std::string scratch;
      return std::string(StringValue(scratch));
    }
    const json value = Value();
    if (value.is_null()) return {};
    return value.get<std::string>();  // throws the type error
  }
  // Only a literal true is true; any other value is read past.
  bool Flag() {
    if (Peek() != 't') {
      Skip();
      return false;
    }
    return Value().get<bool>();
  }
  // A number; null reads as 0.
  template <class T>
  T Number() {
    const json value = Value();
    return value.is_null() ? T{} : value.get<T>();
  }
  // An object's members, strings as they are and other values as JSON text; anything but an
  // object reads as empty.
  std::map<std::string, std::string> TextMap() {
    std::map<std::string, std::string> result;
    if (Peek() != '{') {
      Skip();
      return result;
    }
    Members([&](std::string_view key) {
      result[std::string(key)] = Peek() == '"' ? Text() : Value().dump();
    });
    return result;
  }
  // An array of strings; anything but an array reads as empty.
  std::vector<std::string> TextList() {
    std::vector<std::string> result;
    if (Peek() != '[') {
      Skip();
      return result;
    }
    Elements([&] {
      if (Peek() == '"') {
        result.push_back(Text());
      } else {
        result.push_back(Value().get<std::string>());  // throws the type error
      }
    });
    return result;
  }

  // The text of an object that holds the string member `name` and nothing else, with nothing
  // after it; nullopt for any other text.
  std::optional<std::string> OnlyStringMember(std::string_view name) {
    std::string scratch;
    if (!Accept('{') || Peek() != '"' || StringValue(scratch) != name || !Accept(':') ||
        Peek() != '"') {
      return std::nullopt;
    }
    std::string value(StringValue(scratch));
    if (!Accept('}')) return std::nullopt;
    Peek();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr size_t npos = std::string_view::npos;

  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool Accept(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }
  void Expect(char c) {
    if (!Accept(c)) Fail(std::string(1, c).c_str());
  }
  // The text of the string that starts here, quotes included, escapes as they are; the scan
  // goes on past its closing quote.
  std::string_view RawString() {
    const size_t open = at_;
    Expect('"');
    for (size_t close = at_;; ++close) {
      close = text_.find('"', close);
      if (close == npos) {
        at_ = text_.size();
        Fail("the end of a string");
      }
      size_t backslashes = 0;
      while (text_[close - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) {
        at_ = close + 1;
        return text_.substr(open, at_ - open);
      }
    }
  }
  // The value of the string that starts here; the scan goes on past its closing quote. Printable
  // ASCII without escapes is a view of the text as it stands; anything else is read by json,
  // which decodes escapes and refuses what is not a valid string, into `scratch`.
  std::string_view StringValue(std::string& scratch) {
    const size_t open = at_;
    Expect('"');
    const auto special = std::find_if(text_.begin() + at_, text_.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
             static_cast<unsigned char>(c) >= 0x80;
    });
    if (special != text_.end() && *special == '"') {
      const size_t close = static_cast<size_t>(special - text_.begin());
      at_ = close + 1;
      return text_.substr(open + 1, close - open - 1);
    }
    at_ = open;
    scratch = json::parse(RawString()).get<std::string>();
    return scratch;
  }
  void SkipNested() {
    size_t depth = 0;
    do {
      if (at_ >= text_.size()) Fail("more of the answer");
      switch (text_[at_]) {
        case '"':
          RawString();
          continue;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          --depth;
          break;
        default:
          break;
      }
      ++at_;
    } while (depth > 0);
  }
  [[noreturn]] void Fail(const char* expected) {
    throw json::parse_error::create(
        101, at_ + 1,
        fmt::format("syntax error while scanning the engine's answer: expected {}", expected),
        nullptr);
  }

  std::string_view text_;
  size_t at_ = 0;
};

// The value that comes next as an object: `on_member` reads each member; anything else is read
// past.
template <class Fn>
void IfObject(JsonScanner& scanner, Fn&& on_member) {
  if (scanner.Peek() == '{') {
    scanner.Members(on_member);
  } else {
    scanner.Skip();
  }
}

ContainerState ContainerStateFrom(JsonScanner& scanner) {
  ContainerState state;
  scanner.Members([&](std::string_view key) {
    if (key == "Status") {
      state.Status = scanner.Text();
    } else if (key == "Running") {
      state.Running = scanner.Flag();
    } else if (key == "OOMKilled") {
      state.OOMKilled = scanner.Flag();
    } else if (key == "ExitCode") {
      state.ExitCode = scanner.Number<int>();
    } else if (key == "Error") {
      state.Error = scanner.Text();
    } else if (key == "StartedAt") {
      state.StartedAt = scanner.Text();
    } else if (key == "FinishedAt") {
      state.FinishedAt = scanner.Text();
    } else {
      scanner.Skip();
    }
  });
  return state;
}

EndpointInfo EndpointInfoFrom(JsonScanner& scanner) {
  EndpointInfo endpoint;
  scanner.Members([&](std::string_view key) {
    if (key == "NetworkID") {
      endpoint.NetworkID = scanner.Text();
    } else if (key == "IPAddress") {
      endpoint.IPAddress = scanner.Text();
    } else if (key == "Aliases") {
      endpoint.Aliases = scanner.TextList();
    } else {
      scanner.Skip();
    }
  });
  return endpoint;
}

ContainerSummary ContainerSummaryFrom(JsonScanner& scanner) {
  ContainerSummary result;
  IfObject(scanner, [&](std::string_view key) {
    if (key == "Id") {
      result.ID = scanner.Text();
    } else if (key == "Names") {
      result.Names = scanner.TextList();
    } else if (key == "Image") {
      result.Image = scanner.Text();
    } else if (key == "ImageID") {
      result.ImageID = scanner.Text();
    } else if (key == "Labels") {
      result.Labels = scanner.TextMap();
    } else if (key == "State") {
      result.State = scanner.Text();
    } else if (key == "Status") {
      result.Status = scanner.Text();
    } else {
      scanner.Skip();
    }
  });
  return result;
}

}  // namespace

ContainerJSON ContainerJSONFrom(std::string text) {
  ContainerJSON result;
  JsonScanner scanner(text);
  if (scanner.Peek() != '{') {
    // An answer that is no object holds none of the fields; it must still be JSON.
    scanner.Value();
    scanner.End();
    result.RawText = std::move(text);
    return result;
  }
  scanner.Members([&](std::string_view key) {
    if (key == "Id") {
      result.ID = scanner.Text();
    } else if (key == "Name") {
      result.Name = scanner.Text();
    } else if (key == "Image") {
      result.Image = scanner.Text();
    } else if (key == "State") {
      result.State.reset();
      if (scanner.Peek() == '{') {
        result.State = ContainerStateFrom(scanner);
      } else {
        scanner.Skip();
      }
    } else if (key == "Config") {
      IfObject(scanner, [&](std::string_view member) {
        if (member == "Labels") {
          result.Labels = scanner.TextMap();
        } else {
          scanner.Skip();
        }
      });
    } else if (key == "NetworkSettings") {
      IfObject(scanner, [&](std::string_view member) {
        if (member != "Networks") return scanner.Skip();
        result.Networks.clear();
        IfObject(scanner, [&](std::string_view name) {
          if (scanner.Peek() == '{') {
            result.Networks[std::string(name)] = EndpointInfoFrom(scanner);
          } else {
            scanner.Skip();
          }
        });
      });
    } else {
      scanner.Skip();
    }
  });
  scanner.End();
  result.RawText = std::move(text);
  return result;
}

std::vector<ContainerSummary> ContainerSummariesFrom(std::string_view text) {
  std::vector<ContainerSummary> list;
  JsonScanner scanner(text);
  if (scanner.Peek() != '[') {
    throw json::type_error::create(302, "the container list is not an array", nullptr);
  }
  scanner.Elements([&] { list.push_back(ContainerSummaryFrom(scanner)); });
  scanner.End();
  return list;
}

nlohmann::json ContainerJSON::Raw() const {
  json raw = json::parse(RawText, nullptr, /*allow_exceptions=*/false);
  return raw.is_discarded() ? json() : raw;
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

std::string DaemonMessage(int status, const std::string& body) {
  try {
    // The engine's usual body is read by the scanner; json decides on every other one.
    if (auto message = JsonScanner(body).OnlyStringMember("message")) return *message;
    json answer = json::parse(body);
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string()) {
      return answer["message"].get<std::string>();
    }
  } catch (const json::exception&) {
  }
  std::string text = body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return fmt::format("engine answered status {} without a message", status);
  return text;
}

}  // namespace kestovan::docker
