// internal/wireguard/peers.hpp
//
// The topology entries as the WireGuard templates see them, admitted only when every value a
// template writes is of its kind: a peer key the base64 of 32 bytes, addresses that
// inet_pton reads, a uuid of hexadecimal digits and dashes (an absent uuid only for a server
// peer, which has none). A refused entry is logged ("[Wireguard] Ignoring peer ..." or
// "[Wireguard] Ignoring host entry ...") and left out. Pure apart from the log; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/reflect/record.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"

namespace kestovan::wireguard {

using reflect::kRequired;

// One peer section. EndpointHost is PublicIp as an endpoint writes it ("[addr]" for IPv6).
#define KESTOVAN_FIELDS_Peer(X)                     \
  X(std::string, Role, "", kRequired)               \
  X(std::string, InstanceUuid, "", kRequired)       \
  X(std::string, InstancePoolUuid, "", kRequired)   \
  X(std::string, PublicIp, "", kRequired)           \
  X(std::string, PrivateIp, "", kRequired)          \
  X(std::string, WireguardPublicKey, "", kRequired) \
  X(float, WireguardPublicPort, "", kRequired)      \
  X(std::string, EndpointHost, "", kRequired)
KESTOVAN_RECORD(Peer);

// What an interface template renders.
#define KESTOVAN_FIELDS_EnvironmentWireguard(X)      \
  X(std::string, WireguardPrivateKey, "", kRequired) \
  X(float, WireguardListenPort, "", kRequired)       \
  X(std::string, WireguardMTU, "", kRequired)        \
  X(std::string, WireguardSubnet, "", kRequired)     \
  X(std::vector<Peer>, WireguardPeers, "", kRequired)
KESTOVAN_RECORD(EnvironmentWireguard);

inline constexpr float kPeerPort = 51820;

// The base64 (standard alphabet, padded) of exactly 32 bytes.
bool IsWireguardKey(std::string_view key);
// Hexadecimal digits and dashes, at least one character.
bool IsUuid(std::string_view uuid);

// An instance as a peer of "wg0"; `with_endpoint` when the file names its public address.
std::optional<Peer> InstancePeer(const openapi::GetTopologyResponseInstance& instance,
                                 bool with_endpoint);
// A group server as a peer of a load balancer's "wg0" (no uuid, no endpoint, port 0).
std::optional<Peer> ServerPeer(const openapi::GetTopologyResponseServer& server);
// A load balancer as the one peer of its gateway interface.
std::optional<Peer> GatewayPeer(const openapi::GetTopologyResponseLoadBalancerInstance& lb);

// Maps `private_ip` to "<private_ip>.<uuid>" when both are well-formed.
void AddHostEntry(std::map<std::string, std::string>& entries, const std::string& private_ip,
                  const std::string& uuid);

}  // namespace kestovan::wireguard
