/*
 * Puts one WireGuard interface into a namespace of the same name by running ip, wireguard-go,
 * wg-quick and wg. Start returns only when the interface and its control socket both exist, since
 * wg in SetConf and ShowConf talks to the daemon through that socket. The name depends on the
 * process id alone, so a process can hold one device at a time.
 */
#include "tests/support/host_peers/wireguard_peer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestovan::host_peers {

// The pid is padded to eight hex digits: 4242 gives "kwg00001092", 11 characters.
Result<std::unique_ptr<WireguardDevice>> WireguardDevice::Start() {
  // At most 15 characters, as interface names must be.
  std::unique_ptr<WireguardDevice> device(
      new WireguardDevice(fmt::format("kwg{:08x}", static_cast<unsigned>(::getpid()))));
  const std::string& name = device->name_;
  auto added = harness::RunProgram({"ip", "netns", "add", name});
  if (added.status != 0) return Failf("ip netns add {}: {}", name, added.err);
  // The daemon keeps the outputs it inherits: give it none, so this call returns.
  auto started = harness::RunProgram(
      {"sh", "-c", "ip netns exec \"$1\" wireguard-go \"$1\" >/dev/null 2>&1", "sh", name});
  if (started.status != 0) return Failf("wireguard-go {} did not start", name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The link and the socket need not appear together, so the loop goes on until both are there.
  while (harness::RunProgram({"ip", "-n", name, "link", "show", name}).status != 0 ||
         !std::filesystem::exists("/var/run/wireguard/" + name + ".sock")) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Failf("wireguard-go made no interface {}", name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return device;
}

// Results are ignored, so this also cleans up after a Start that failed half-way.
WireguardDevice::~WireguardDevice() {
  // Deleting the link ends the wireguard-go daemon.
  harness::RunProgram({"ip", "-n", name_, "link", "del", name_});
  // The namespace goes last, because the link is found through its name.
  harness::RunProgram({"ip", "netns", "del", name_});
}

Result<> WireguardDevice::SetConf(const std::string& path) const {
  auto stripped = harness::RunProgram({"wg-quick", "strip", path});
  if (stripped.status != 0) return Failf("wg-quick strip {}: {}", path, stripped.err);
  const std::string plain = path + ".stripped";
  std::ofstream(plain) << stripped.out;
  auto loaded = harness::RunProgram({"ip", "netns", "exec", name_, "wg", "setconf", name_, plain});
  // Removed before the status check, so a failed load leaves no copy behind either.
  std::filesystem::remove(plain);
  if (loaded.status != 0) return Failf("wg setconf {}: {}{}", path, loaded.out, loaded.err);
  return {};
}

harness::ProgramResult WireguardDevice::ShowConf() const {
  return harness::RunProgram({"ip", "netns", "exec", name_, "wg", "showconf", name_});
}

}  // namespace kestovan::host_peers
