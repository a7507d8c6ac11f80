/*
 * Turns typed calls into JSON requests over the daemon's unix socket and its answers back into
 * records. A public method checks the names that go into the URL path, builds a Request and hands
 * it to Call, which sends it, sorts failure from success and lets a small reader convert the
 * metadata. Work that the daemon runs in the background goes through RunOperation, or Started and
 * then Wait for an image, so a second request follows the first and blocks until the operation
 * ends. The methods read only the socket path and the operation wait from the object; everything
 * else lives for one call.
 */
#include "internal/incus/rest_connection.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/utils/http/http.hpp"

namespace kestovan::incus {
namespace {

using nlohmann::json;

// The host part of every request URL; the socket decides where it goes.
constexpr char kBase[] = "http://incus";

// What a synchronous answer carried, or where a background operation can be waited for.
struct Answer {
  // Null when the answer has no metadata key, so a reader must cope with null or throw a JSON
  // exception for Call to catch.
  json Metadata;
  // Empty when the daemon sent no such header; given to an update, that means no If-Match.
  std::string ETag;
  std::string Operation;  // "/1.0/operations/<id>" for a background operation
};

// Reads an optional field: a missing key, a null value or an `object` that is itself no JSON
// object gives `fallback`. A value that cannot be converted to T throws, so call this only beneath
// Call, which turns the exception into an error.
template <class T>
T Get(const json& object, const char* key, T fallback = T{}) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Keeps the entries whose value is a string and drops the rest without an error. Anything but an
// object, null included, gives an empty map, which is why callers may pass a null field straight
// in.
ConfigMap TextMap(const json& object) {
  ConfigMap out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

// Converts one instance record, shared by the single read and the list. The scalar fields tolerate
// absence, but `j` must be an object: value() throws on any other kind, null included.
Instance ToInstance(const json& j) {
  Instance instance;
  instance.Name = Get<std::string>(j, "name");
  instance.Status = Get<std::string>(j, "status");
  instance.StatusCode = Get<int>(j, "status_code");
  instance.Architecture = Get<std::string>(j, "architecture");
  instance.Config = TextMap(j.value("config", json::object()));
  if (auto devices = j.find("devices"); devices != j.end() && devices->is_object()) {
    for (const auto& [name, keys] : devices->items()) instance.Devices[name] = TextMap(keys);
  }
  instance.Ephemeral = Get<bool>(j, "ephemeral");
  instance.Profiles = Get<std::vector<std::string>>(j, "profiles");
  instance.Stateful = Get<bool>(j, "stateful");
  instance.Description = Get<std::string>(j, "description");
  return instance;
}

// Writes each field even when it is empty, because an update replaces the writable part as a
// whole. An Instance passed here is seen as its InstancePut base, so its name and status are not
// sent.
json FromInstancePut(const InstancePut& instance) {
  return json{{"architecture", instance.Architecture}, {"config", instance.Config},
              {"devices", instance.Devices},           {"ephemeral", instance.Ephemeral},
              {"profiles", instance.Profiles},         {"stateful", instance.Stateful},
              {"description", instance.Description}};
}

// A field the daemon leaves out becomes an empty string, so the rule compares equal to one built
// locally with that field unset.
NetworkACLRule ToRule(const json& j) {
  return NetworkACLRule{
      .Action = Get<std::string>(j, "action"),
      .Source = Get<std::string>(j, "source"),
      .Destination = Get<std::string>(j, "destination"),
      .Protocol = Get<std::string>(j, "protocol"),
      .SourcePort = Get<std::string>(j, "source_port"),
      .DestinationPort = Get<std::string>(j, "destination_port"),
      .Description = Get<std::string>(j, "description"),
      .ICMPType = Get<std::string>(j, "icmp_type"),
      .ICMPCode = Get<std::string>(j, "icmp_code"),
      .State = Get<std::string>(j, "state"),
  };
}

json FromRule(const NetworkACLRule& rule) {
  return json{{"action", rule.Action},           {"source", rule.Source},
              {"destination", rule.Destination}, {"protocol", rule.Protocol},
              {"source_port", rule.SourcePort},  {"destination_port", rule.DestinationPort},
              {"description", rule.Description}, {"icmp_type", rule.ICMPType},
              {"icmp_code", rule.ICMPCode},      {"state", rule.State}};
}

// Keeps the daemon's order. A null or other non-list value counts as no rules.
std::vector<NetworkACLRule> ToRules(const json& list) {
  std::vector<NetworkACLRule> rules;
  if (list.is_array()) {
    for (const json& rule : list) rules.push_back(ToRule(rule));
  }
  return rules;
}

json FromRules(const std::vector<NetworkACLRule>& rules) {
  // Starts as an explicit array so that no rules is sent as [] and not as null, which a default
  // json value would give.
  json list = json::array();
  for (const NetworkACLRule& rule : rules) list.push_back(FromRule(rule));
  return list;
}

InstanceState ToState(const json& j) {
  InstanceState state;
  state.Status = Get<std::string>(j, "status");
  state.StatusCode = Get<int>(j, "status_code");
  // Network stays unset when the key is missing or null, while an empty object gives a map with no
  // interfaces; callers can tell the two apart.
  if (auto network = j.find("network"); network != j.end() && network->is_object()) {
    std::map<std::string, InstanceNetwork> interfaces;
    for (const auto& [name, nic] : network->items()) {
      // Creates the entry before the addresses are read, so an interface without addresses still
      // appears in the map.
      InstanceNetwork& out = interfaces[name];
      for (const json& address : nic.value("addresses", json::array())) {
        out.Addresses.push_back(
            {Get<std::string>(address, "family"), Get<std::string>(address, "address"),
             Get<std::string>(address, "netmask"), Get<std::string>(address, "scope")});
      }
    }
    state.Network = std::move(interfaces);
  }
  // If cpu or memory is missing or null, the Get calls below find nothing in it and the counters
  // stay 0.
  const json cpu = j.value("cpu", json::object());
  const json memory = j.value("memory", json::object());
  state.CPUUsage = Get<int64_t>(cpu, "usage");
  state.MemoryUsage = Get<int64_t>(memory, "usage");
  state.MemoryTotal = Get<int64_t>(memory, "total");
  return state;
}

InstanceSnapshot ToSnapshot(const json& j) {
  InstanceSnapshot snapshot{.Name = Get<std::string>(j, "name"),
                            .Stateful = Get<bool>(j, "stateful")};
  // The expiry is set only from a time that parses and is not the zero time; otherwise ExpiresAt
  // stays empty, which stands for no known expiry.
  if (auto parsed = Time::Parse(Get<std::string>(j, "expires_at")); parsed) {
    if (!parsed->IsZero()) snapshot.ExpiresAt = parsed->ToSysTime();
  }
  return snapshot;
}

// Must run before a name is joined into a request path, since the path is built by plain
// concatenation with no escaping. A name such as "a/b" or "a?x" fails here and no request is sent.
Result<void> CheckName(std::string_view name) {
  if (ValidObjectName(name)) return {};
  return Failf("invalid instance or snapshot name {}", text::Quote(name));
}

}  // namespace

// Accepts names of ASCII letters, digits, '-', '_' and '.', so "web-1.2" passes, while a slash, a
// space, '%' or a byte of a multibyte character fails. "." and ".." are refused although their
// characters are allowed, because as path segments they mean the current and the parent directory.
bool ValidObjectName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

namespace {

// One request to the daemon. Every request but an image upload has the process-wide limit.
struct Request {
  std::string Method;
  std::string Path;
  // Without a value no JSON body is sent. The callers here set either this or Upload, not both.
  std::optional<json> Body{};
  std::string ETag{};
  std::chrono::milliseconds Timeout = http::RequestTimeLimit();
  // Borrowed, not owned: the upload must outlive the Call that sends it.
  const ImageUpload* Upload = nullptr;
};

// Sends `request`; a failure answer becomes the daemon's error, a success answer is given to
// `read`, whose result is the call's. The JSON library reports an answer of another shape than
// the API's (a field of another type, a list where an object belongs) by throwing: caught here
// for every call, it is that call's error.
template <class Read>
auto Call(const std::string& socketPath, const Request& request, Read read)
    -> decltype(read(std::declval<const Answer&>())) {
  http::Request sent{.method = request.Method,
                     .url = std::string(kBase) + request.Path,
                     .unix_socket_path = socketPath,
                     .timeout = request.Timeout};
  if (request.Body) {
    sent.body = request.Body->dump();
    sent.headers.push_back({"Content-Type", "application/json"});
  }
  // The image is passed as a descriptor and not loaded into a string. The descriptor stays the
  // caller's to close.
  if (request.Upload) {
    sent.body_fd = request.Upload->Fd;
    sent.headers.push_back({"Content-Type", "application/octet-stream"});
    sent.headers.push_back({"X-Incus-filename", request.Upload->FileName});
  }
  if (!request.ETag.empty()) sent.headers.push_back({"If-Match", request.ETag});
  // A transport failure, where no answer came at all, is passed on as it is, with no daemon status
  // code.
  auto response = http::Do(Context::Background(), sent);
  if (!response) return Fail(response.error());

  try {
    // An empty body or one that is not JSON throws here and ends in the handler below, even when
    // the HTTP status is a success.
    const json answer = json::parse(response->body);
    if (!answer.is_object()) {
      return Failf("{} {}: unexpected answer from the daemon ({})", request.Method, request.Path,
                   response->Status());
    }
    // Either sign is enough for a failure. For example, an HTTP 404 with error "Instance not
    // found" and error_code 404 becomes that text with code 404; without error_code the HTTP
    // status is used, and without a text the status line.
    if (Get<std::string>(answer, "type") == "error" || response->status >= 400) {
      const int code = Get<int>(answer, "error_code", response->status);
      std::string text = Get<std::string>(answer, "error");
      if (text.empty()) text = response->Status();
      return Fail(HttpStatusError(std::move(text), code));
    }
    // The reader runs inside the try block so that its conversion errors are caught too. The
    // Answer is a temporary that ends with this statement, so a reader must copy or convert what
    // it needs and keep no reference to it.
    return read(Answer{.Metadata = answer.value("metadata", json()),
                       .ETag = response->Header("ETag").value_or(""),
                       .Operation = Get<std::string>(answer, "operation")});
  } catch (const json::exception& e) {
    return Failf("{} {}: cannot decode the daemon's answer ({}): {}", request.Method, request.Path,
                 response->Status(), e.what());
  }
}

// For calls that need nothing of the answer but its success.
Result<void> Succeeded(const Answer&) { return {}; }

// For a request that starts a background operation: the answer names where to wait for it.
Result<Answer> Started(const Answer& answer) { return answer; }

}  // namespace

Result<std::unique_ptr<RestConnection>> RestConnection::Connect(
    const std::string& socketPath, std::chrono::seconds operationWait) {
  // Asks for the API root only to learn that the daemon answers; the content is ignored. No
  // connection object is kept from this, and later calls pass the socket path again.
  auto answer = Call(socketPath, {.Method = "GET", .Path = "/1.0"}, Succeeded);
  if (!answer) return Fail(answer.error());
  return std::unique_ptr<RestConnection>(new RestConnection(socketPath, operationWait));
}

namespace {

// Waits for the background operation an answer names; its failure is the error.
Result<OperationResult> Wait(const std::string& socketPath, const Answer& started,
                             std::chrono::seconds operationWait) {
  // The prefix is 16 characters long, so "/1.0/operations/ab-12" leaves "ab-12" to check. The
  // prefix test comes first, which keeps substr within the string. An empty Operation, as in a
  // synchronous answer, fails here.
  if (!started.Operation.starts_with("/1.0/operations/") ||
      !ValidObjectName(started.Operation.substr(16))) {
    return Failf("the daemon named no background operation to wait for");
  }
  // The daemon is told how long to wait, and the HTTP limit is longer by one normal request limit.
  // With a 60 second wait the query says timeout=60 and the client allows 60 seconds plus that
  // limit, so the daemon's own answer can arrive before the client gives up.
  const Request wait{
      .Method = "GET",
      .Path = fmt::format("{}/wait?timeout={}", started.Operation, operationWait.count()),
      .Timeout = operationWait + http::RequestTimeLimit()};
  return Call(socketPath, wait, [](const Answer& done) -> Result<OperationResult> {
    const json& operation = done.Metadata;
    if (!operation.is_object()) return Failf("the daemon sent no operation record");
    // The request can succeed while the operation did not, so the record's own status decides. Any
    // code but 200 is an error, including that of an operation still running when the wait ran
    // out; with no err text the message is then, for example, "operation Running". This error is
    // made from the text alone, without a status code.
    if (Get<int>(operation, "status_code") != 200) {
      std::string err = Get<std::string>(operation, "err");
      if (err.empty()) err = fmt::format("operation {}", Get<std::string>(operation, "status"));
      return Fail(Error(std::move(err)));
    }
    OperationResult result;
    result.Metadata = TextMap(operation.value("metadata", json::object()));
    return result;
  });
}

// A request that starts a background operation, and the wait for its end.
Result<void> RunOperation(const std::string& socketPath, std::chrono::seconds operationWait,
                          const Request& request) {
  // A refusal of the first request, such as 404 or a stale tag's 412, is returned at once and
  // nothing is waited for. The operation's metadata is dropped, so a caller that needs it must use
  // Started and Wait itself, as CreateImage does.
  auto started = Call(socketPath, request, Started);
  if (!started) return Fail(started.error());
  if (auto done = Wait(socketPath, *started, operationWait); !done) return Fail(done.error());
  return {};
}

// Expects a name that has passed CheckName; the same holds for both names in SnapshotPath.
std::string InstancePath(const std::string& name) { return "/1.0/instances/" + name; }

std::string SnapshotPath(const std::string& instance, const std::string& snapshot) {
  return InstancePath(instance) + "/snapshots/" + snapshot;
}

}  // namespace

// The sending gets the operation wait as its limit, since an image can take longer than a normal
// request. The wait for the import then has its own full limit, so the two together may last about
// twice as long. The operation's text metadata is the result.
Result<OperationResult> RestConnection::CreateImage(const ImageUpload& upload) {
  const Request post{
      .Method = "POST", .Path = "/1.0/images", .Timeout = operationWait_, .Upload = &upload};
  auto started = Call(socketPath_, post, Started);
  if (!started) return Fail(started.error());
  return Wait(socketPath_, *started, operationWait_);
}

Result<void> RestConnection::GetImage(const std::string& fingerprint) {
  // The fingerprint becomes a path segment, so it is held to the same characters as a name.
  if (auto checked = CheckName(fingerprint); !checked) return checked;
  return Call(socketPath_, {.Method = "GET", .Path = "/1.0/images/" + fingerprint}, Succeeded);
}

Result<void> RestConnection::CreateInstance(const InstancesPost& instance) {
  if (auto checked = CheckName(instance.Name); !checked) return checked;
  json source{{"type", instance.Source.Type}};
  // Only the keys that were filled in are sent. A source with just a fingerprint sends type and
  // fingerprint; an alias brings server and protocol along, as it is looked up on a remote server.
  if (!instance.Source.Fingerprint.empty()) source["fingerprint"] = instance.Source.Fingerprint;
  if (!instance.Source.Alias.empty()) {
    source["alias"] = instance.Source.Alias;
    source["server"] = instance.Source.Server;
    source["protocol"] = instance.Source.Protocol;
  }
  const json body{{"name", instance.Name},
                  {"type", instance.Type},
                  {"config", instance.Config},
                  {"source", source}};
  return RunOperation(socketPath_, operationWait_,
                      {.Method = "POST", .Path = "/1.0/instances", .Body = body});
}

Result<void> RestConnection::CreateInstanceSnapshot(const std::string& instanceName,
                                                    const InstanceSnapshot& snapshot) {
  if (auto checked = CheckName(instanceName); !checked) return checked;
  if (auto checked = CheckName(snapshot.Name); !checked) return checked;
  json body{{"name", snapshot.Name}, {"stateful", snapshot.Stateful}};
  // Without an expiry the key is left out altogether, not sent as an empty text.
  if (snapshot.ExpiresAt) {
    body["expires_at"] = Time::FromSysTime(*snapshot.ExpiresAt).Format();
  }
  return RunOperation(
      socketPath_, operationWait_,
      {.Method = "POST", .Path = InstancePath(instanceName) + "/snapshots", .Body = body});
}

Result<void> RestConnection::DeleteInstanceSnapshot(const std::string& instanceName,
                                                    const std::string& snapshotName) {
  if (auto checked = CheckName(instanceName); !checked) return checked;
  if (auto checked = CheckName(snapshotName); !checked) return checked;
  return RunOperation(socketPath_, operationWait_,
                      {.Method = "DELETE", .Path = SnapshotPath(instanceName, snapshotName)});
}

// The tag belongs to exactly this reading of the instance. Change the record and pass both to
// UpdateInstance, and the update fails if the instance was altered in between.
Result<std::pair<Instance, std::string>> RestConnection::GetInstance(const std::string& name) {
  if (auto checked = CheckName(name); !checked) return Fail(checked.error());
  return Call(socketPath_, {.Method = "GET", .Path = InstancePath(name)},
              [](const Answer& answer) -> Result<std::pair<Instance, std::string>> {
                return std::pair{ToInstance(answer.Metadata), answer.ETag};
              });
}

Result<InstanceSnapshot> RestConnection::GetInstanceSnapshot(const std::string& instanceName,
                                                             const std::string& snapshotName) {
  if (auto checked = CheckName(instanceName); !checked) return Fail(checked.error());
  if (auto checked = CheckName(snapshotName); !checked) return Fail(checked.error());
  return Call(
      socketPath_, {.Method = "GET", .Path = SnapshotPath(instanceName, snapshotName)},
      [](const Answer& answer) -> Result<InstanceSnapshot> { return ToSnapshot(answer.Metadata); });
}

Result<InstanceState> RestConnection::GetInstanceState(const std::string& name) {
  if (auto checked = CheckName(name); !checked) return Fail(checked.error());
  return Call(
      socketPath_, {.Method = "GET", .Path = InstancePath(name) + "/state"},
      [](const Answer& answer) -> Result<InstanceState> { return ToState(answer.Metadata); });
}

Result<std::vector<Instance>> RestConnection::GetInstances() {
  // With recursion=1 the daemon lists whole instance records; without it the list holds only their
  // URLs.
  return Call(socketPath_, {.Method = "GET", .Path = "/1.0/instances?recursion=1"},
              [](const Answer& answer) -> Result<std::vector<Instance>> {
                std::vector<Instance> instances;
                // Null or any other non-list gives an empty result, but one entry that cannot be
                // converted fails the whole call. No entity tags come with the list, so read an
                // instance by GetInstance before a guarded update.
                if (answer.Metadata.is_array()) {
                  for (const json& instance : answer.Metadata) {
                    instances.push_back(ToInstance(instance));
                  }
                }
                return instances;
              });
}

Result<std::pair<NetworkACL, std::string>> RestConnection::GetNetworkACL(const std::string& name) {
  if (auto checked = CheckName(name); !checked) return Fail(checked.error());
  return Call(socketPath_, {.Method = "GET", .Path = "/1.0/network-acls/" + name},
              [](const Answer& answer) -> Result<std::pair<NetworkACL, std::string>> {
                const json& j = answer.Metadata;
                NetworkACL acl;
                acl.Name = Get<std::string>(j, "name");
                acl.Description = Get<std::string>(j, "description");
                // A rule list that is missing or null becomes empty, while metadata that is not an
                // object makes value() throw and the call fail.
                acl.Ingress = ToRules(j.value("ingress", json::array()));
                acl.Egress = ToRules(j.value("egress", json::array()));
                acl.Config = TextMap(j.value("config", json::object()));
                return std::pair{std::move(acl), answer.ETag};
              });
}

// Replaces the whole writable part, so start from a record that GetInstance returned and not from
// a fresh InstancePut, whose empty fields would be sent as well.
Result<void> RestConnection::UpdateInstance(const std::string& name, const InstancePut& instance,
                                            const std::string& etag) {
  if (auto checked = CheckName(name); !checked) return checked;
  return RunOperation(socketPath_, operationWait_,
                      {.Method = "PUT",
                       .Path = InstancePath(name),
                       .Body = FromInstancePut(instance),
                       .ETag = etag});
}

Result<void> RestConnection::UpdateInstanceState(const std::string& name,
                                                 const InstanceStatePut& state,
                                                 const std::string& etag) {
  if (auto checked = CheckName(name); !checked) return checked;
  // This timeout is sent to the daemon as part of the action and is separate from operationWait_,
  // which limits how long this side waits. Keep it the shorter of the two, or the wait can end
  // while the action is still going on.
  const json body{{"action", state.Action},
                  {"timeout", state.Timeout},
                  {"force", state.Force},
                  {"stateful", state.Stateful}};
  return RunOperation(
      socketPath_, operationWait_,
      {.Method = "PUT", .Path = InstancePath(name) + "/state", .Body = body, .ETag = etag});
}

Result<void> RestConnection::UpdateNetworkACL(const std::string& name, const NetworkACLPut& acl,
                                              const std::string& etag) {
  if (auto checked = CheckName(name); !checked) return checked;
  const json body{{"description", acl.Description},
                  {"egress", FromRules(acl.Egress)},
                  {"ingress", FromRules(acl.Ingress)},
                  {"config", acl.Config}};
  // Uses Call directly because this update is answered at once and names no operation;
  // RunOperation would report that missing operation as an error. As with instances, the rules and
  // config given replace the old ones.
  return Call(socketPath_,
              {.Method = "PUT", .Path = "/1.0/network-acls/" + name, .Body = body, .ETag = etag},
              Succeeded);
}

}  // namespace kestovan::incus
