/*
 * Turns topology entries into the peers and host entries that the templates write out, refusing an
 * entry as a whole when one of its checked values is malformed. Each peer builder fills a Peer and
 * passes it on with the list of values its file will hold. A single gate checks that list, then
 * either logs and drops the peer or completes its endpoint host. Host entries are checked
 * separately, with the same address and uuid rules.
 */
#include "internal/wireguard/peers.hpp"

#include <fmt/format.h>

#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/utils/ipaddr/ip_address.hpp"

namespace kestovan::wireguard {
namespace {

constexpr size_t kKeyBytes = 32;
// Ten groups of three bytes give 40 characters, and the last two bytes give three more and one
// padding sign.
constexpr size_t kKeyTextLength = 44;  // 32 bytes in padded base64

// The values of one entry that a file will hold; an empty optional is one the file leaves out.
struct Written {
  std::string_view key;
  std::string_view private_ip;
  std::optional<std::string_view> public_ip;
  std::optional<std::string_view> uuid;
};

std::optional<std::string> Problem(const Written& values) {
  if (!IsWireguardKey(values.key)) {
    return fmt::format("invalid public key {}", text::Quote(values.key));
  }
  if (!ipaddr::IsIpAddress(values.private_ip)) {
    return fmt::format("invalid private address {}", text::Quote(values.private_ip));
  }
  // Only a disengaged optional skips the check; an empty string that is present is still tested
  // and refused.
  if (values.public_ip && !ipaddr::IsIpAddress(*values.public_ip)) {
    return fmt::format("invalid public address {}", text::Quote(*values.public_ip));
  }
  if (values.uuid && !IsUuid(*values.uuid)) {
    return fmt::format("invalid uuid {}", text::Quote(*values.uuid));
  }
  return std::nullopt;
}

std::optional<Peer> Admit(Peer peer, const Written& values) {
  if (auto problem = Problem(values)) {
    log::Printf("[Wireguard] Ignoring peer {} ({}): {}", text::Quote(peer.InstanceUuid), peer.Role,
                *problem);
    return std::nullopt;
  }
  // The brackets keep the address apart from the port that follows: 2001:db8::3 becomes
  // [2001:db8::3], while an IPv4 address or an empty one stays as it is.
  peer.EndpointHost =
      ipaddr::IsIpv6Address(peer.PublicIp) ? "[" + peer.PublicIp + "]" : peer.PublicIp;
  return peer;
}

}  // namespace

bool IsWireguardKey(std::string_view key) {
  if (key.size() != kKeyTextLength) return false;
  // The decoder skips line breaks; a key must not hold any.
  if (key.find_first_of("\r\n") != std::string_view::npos) return false;
  auto bytes = base64::DecodeStd(key);
  // The length alone does not settle it: 44 characters decode to 33 bytes without padding and to
  // 31 with two padding signs.
  return bytes && bytes->size() == kKeyBytes;
}

bool IsUuid(std::string_view uuid) {
  if (uuid.empty()) return false;
  for (char c : uuid) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::optional<Peer> InstancePeer(const openapi::GetTopologyResponseInstance& instance,
                                 bool with_endpoint) {
  Peer peer{"instance",
            instance.InstanceUuid,
            instance.InstancePoolUuid,
            instance.PublicIp,
            instance.PrivateIp,
            instance.WireguardPublicKey,
            kPeerPort,
            ""};
  // The views point into the instance, not into the peer, so moving the peer does not disturb
  // them.
  return Admit(std::move(peer),
               {instance.WireguardPublicKey, instance.PrivateIp,
                with_endpoint ? std::optional<std::string_view>(instance.PublicIp) : std::nullopt,
                instance.InstanceUuid});
}

std::optional<Peer> ServerPeer(const openapi::GetTopologyResponseServer& server) {
  Peer peer{"server", "", "", "", server.PrivateIp, server.WireguardPublicKey, 0, ""};
  return Admit(std::move(peer),
               {server.WireguardPublicKey, server.PrivateIp, std::nullopt, std::nullopt});
}

std::optional<Peer> GatewayPeer(const openapi::GetTopologyResponseLoadBalancerInstance& lb) {
  Peer peer{"lb",         lb.InstanceUuid,       "",        lb.PublicIp,
            lb.PrivateIp, lb.WireguardPublicKey, kPeerPort, ""};
  return Admit(std::move(peer),
               {lb.WireguardPublicKey, lb.PrivateIp, lb.PublicIp, lb.InstanceUuid});
}

void AddHostEntry(std::map<std::string, std::string>& entries, const std::string& private_ip,
                  const std::string& uuid) {
  if (!ipaddr::IsIpAddress(private_ip) || !IsUuid(uuid)) {
    log::Printf("[Wireguard] Ignoring host entry {} for {}: invalid address or uuid",
                text::Quote(private_ip), text::Quote(uuid));
    return;
  }
  // A repeated address replaces the earlier entry, so the last uuid wins.
  entries[private_ip] = private_ip + "." + uuid;
}

}  // namespace kestovan::wireguard
