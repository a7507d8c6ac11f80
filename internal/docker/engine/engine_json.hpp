// internal/docker/engine/engine_json.hpp
//
// The engine records of engine_types.hpp to and from the engine's JSON. Writers leave out
// what is empty, so the engine applies its own default; readers take null or missing members
// as empty and throw nlohmann::json exceptions only on a member of the wrong type (the client
// turns those into errors).
#pragma once

#include <nlohmann/json.hpp>

#include "internal/docker/engine/engine_types.hpp"

namespace kestovan::docker {

nlohmann::json ContainerCreateBody(const ContainerConfig& config, const HostConfig& host_config,
                                   const NetworkingConfig& networking);
nlohmann::json ExecCreateBody(const ExecConfig& config);
nlohmann::json NetworkCreateBody(const std::string& name, const NetworkCreateOptions& options);
// {"label": {"a=b": true}}, the engine's filter form.
std::string FiltersJson(const Filters& filters);

ContainerCreateResponse ContainerCreateResponseFrom(const nlohmann::json& json);
IDResponse IDResponseFrom(const nlohmann::json& json);
NetworkCreateResponse NetworkCreateResponseFrom(const nlohmann::json& json);
// From the inspection's text, which it keeps as RawText: only the members the typed fields
// come from are decoded, the rest is only scanned past.
ContainerJSON ContainerJSONFrom(std::string text);
// From the list's text, read the same way as an inspection.
std::vector<ContainerSummary> ContainerSummariesFrom(std::string_view text);
ContainerWaitResponse ContainerWaitResponseFrom(const nlohmann::json& json);
// The text of an engine's error answer, {"message": "..."}; for a body of any other form the
// body itself without its trailing white space ("engine answered status N without a message"
// when nothing is left).
std::string DaemonMessage(int status, const std::string& body);
ExecInspect ExecInspectFrom(const nlohmann::json& json);
EventMessage EventMessageFrom(const nlohmann::json& json);
ImageSummary ImageSummaryFrom(const nlohmann::json& json);
NetworkResource NetworkResourceFrom(const nlohmann::json& json);

}  // namespace kestovan::docker
