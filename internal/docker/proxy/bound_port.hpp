// internal/docker/proxy/bound_port.hpp
//
// A port as the proxies' templates bind it: udp when the protocol asked for is "udp", tcp
// otherwise. A proxy refuses a whole file that binds one port and protocol twice, so the writers
// keep a set of the ones bound so far (ordered) and name a taken one in its log line ("80/tcp").
// Used by this module's sources only. A plain value.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string_view>

namespace kestovan::docker {

struct BoundPort {
  BoundPort(int64_t port, std::string_view protocol) : port(port), udp(protocol == "udp") {}
  auto operator<=>(const BoundPort&) const = default;

  int64_t port;
  bool udp;
};

}  // namespace kestovan::docker

template <>
struct fmt::formatter<kestovan::docker::BoundPort> : fmt::formatter<std::string_view> {
  auto format(const kestovan::docker::BoundPort& bound, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}/{}", bound.port, bound.udp ? "udp" : "tcp");
  }
};
