// The standalone program's two file formats: the desired-state file it reads and the request
// log it writes. Both are described in fake_orchestrator.hpp.
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/base/text.hpp"
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

namespace kestovan::fake {
namespace {

using nlohmann::json;

bool Secret(std::string_view header) {
  std::string lower(header);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("token") != std::string::npos || lower.find("signature") != std::string::npos;
}

// The text a JSON value stands for in a reply or stream: a JSON text as its own characters,
// anything else in compact JSON.
std::string Bytes(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

Result<Reply> ParseReply(const json& spec) {
  static const std::set<std::string> kKeys = {"status",  "contentType", "body", "headers",
                                              "delayMs", "hang",        "drop"};
  if (!spec.is_object()) return Failf("a reply must be an object, not {}", spec.dump());
  for (const auto& [key, value] : spec.items()) {
    if (!kKeys.contains(key)) return Failf("unknown reply key {}", text::Quote(key));
  }
  Reply reply;
  reply.status = spec.value("status", reply.status);
  if (spec.contains("body")) {
    const json& body = spec["body"];
    reply.body = Bytes(body);
    if (body.is_object() || body.is_array()) reply.content_type = "application/json";
  }
  if (spec.contains("contentType")) reply.content_type = spec["contentType"].get<std::string>();
  const json headers = spec.value("headers", json::object());
  for (const auto& [name, value] : headers.items()) {
    reply.headers.push_back({name, value.get<std::string>()});
  }
  reply.delay = std::chrono::milliseconds(spec.value("delayMs", 0));
  reply.hang = spec.value("hang", false);
  reply.drop = spec.value("drop", false);
  return reply;
}

// One reply object, or a non-empty list of them (a queue).
Result<std::vector<Reply>> ParseScript(const json& spec) {
  if (!spec.is_array()) {
    auto reply = ParseReply(spec);
    if (!reply) return Fail(reply.error());
    return std::vector<Reply>{*std::move(reply)};
  }
  if (spec.empty()) return Failf("a reply queue must not be empty");
  std::vector<Reply> script;
  for (const json& item : spec) {
    auto reply = ParseReply(item);
    if (!reply) return Fail(reply.error());
    script.push_back(*std::move(reply));
  }
  return script;
}

Result<void> Apply(FakeOrchestrator& fake, const json& state) {
  if (!state.is_object()) return Failf("the state must be a JSON object");
  for (const auto& [key, value] : state.items()) {
    if (key != "streams" && key != "routes" && key != "default") {
      return Failf("unknown key {}", text::Quote(key));
    }
  }
  // Copies: a range-for over items() of a temporary would outlive the temporary.
  const json streams = state.value("streams", json::object());
  const json routes = state.value("routes", json::object());
  for (const auto& [target, lines] : streams.items()) {
    if (!lines.is_array()) return Failf("stream {}: expected a list of lines", text::Quote(target));
    StreamOptions options;
    for (const json& line : lines) {
      options.on_connect.push_back(line.is_string() ? line.get<std::string>() + "\n"
                                                    : "data: " + line.dump() + "\n");
    }
    fake.AddStream(target, std::move(options));
  }
  for (const auto& [route, spec] : routes.items()) {
    const size_t blank = route.find(' ');
    if (blank == 0 || blank == std::string::npos || blank + 1 == route.size()) {
      return Failf("route {}: expected \"METHOD target\"", text::Quote(route));
    }
    auto script = ParseScript(spec);
    if (!script) return Fail(Wrap(fmt::format("route {}", text::Quote(route)), script.error()));
    fake.Route(route.substr(0, blank), route.substr(blank + 1), *std::move(script));
  }
  if (state.contains("default")) {
    auto script = ParseScript(state["default"]);
    if (!script) return Fail(Wrap("default", script.error()));
    fake.SetDefault(*std::move(script));
  }
  return {};
}

}  // namespace

std::string LogLine(const Request& request) {
  std::string line = request.method + " " + request.target;
  for (const auto& h : request.headers) {
    const bool hide = Secret(h.name) && !h.value.empty();  // an empty value gives nothing away
    line += fmt::format(" {}={}", h.name, hide ? "\"****\"" : text::Quote(h.value));
  }
  return line + " body=" + text::Quote(request.body);
}

Result<void> ApplyStateFile(FakeOrchestrator& fake, const std::string& path) {
  std::ifstream file(path);
  if (!file) return Failf("{}: cannot read the file", path);
  // Everything from the JSON library (syntax, a value of the wrong type) ends here, once.
  try {
    const json state = json::parse(file);
    if (auto applied = Apply(fake, state); !applied) return Fail(Wrap(path, applied.error()));
    return {};
  } catch (const json::exception& e) {
    return Failf("{}: {}", path, e.what());
  }
}

}  // namespace kestovan::fake
