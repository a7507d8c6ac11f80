// internal/stats/exposition.hpp
//
// The statistics endpoint's body in the Prometheus text format 0.0.4: the exporter's and the
// worker's own gauges, the worker version when known, then five series per sample labelled by
// the sample's service, resource, environment, main container, side task, instance pool and
// instance (the container id is not a label, so equal replicas give equal label sets), or a
// comment line when there is no sample. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/stats/figures.hpp"

namespace kestovan::stats {

inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format requires: line end, double quote and backslash escaped with a
// backslash; a byte that is not valid UTF-8 becomes U+FFFD.
std::string EscapeLabelValue(std::string_view value);

// The whole body; `version` empty leaves the worker_version gauge out.
std::string RenderMetrics(const std::string& version, const std::vector<ContainerStats>& samples);

}  // namespace kestovan::stats
