/*
 * Turns a host and port into an address list by one of two routes. A literal is converted inline,
 * while a name goes to a spawned task that fills a shared Lookup and then signals its eventfd.
 * Resolve sleeps on that descriptor through WaitFor and reads the result under the mutex only once
 * the wait has succeeded. Both routes call LookUp and word their failures through LookupError.
 */
#include "internal/utils/netconn/resolve.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "internal/base/file_io.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/task.hpp"

namespace kestovan::netconn {
namespace {

// What a lookup task hands back; shared with the task, which may outlive its caller.
struct Lookup {
  UniqueFd done{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};  // readable once `status` is set
  std::mutex mutex;
  std::optional<int> status;                      // guarded by mutex
  int error_number = 0;                           // guarded by mutex: errno of an EAI_SYSTEM status
  AddressList addresses{nullptr, &freeaddrinfo};  // guarded by mutex
};

int LookUp(const std::string& host, const std::string& port, int flags, addrinfo** found) {
  // Asking for SOCK_STREAM alone keeps getaddrinfo from listing one address again for each socket
  // type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, found);
}

Error LookupError(const std::string& host, int status, int error_number) {
  const std::string why = status == EAI_SYSTEM ? ErrnoText(error_number) : gai_strerror(status);
  return Errorf("lookup {}: {}", host, why);
}

}  // namespace

bool IsIpLiteral(const std::string& host) {
  // Large enough for either family: 16 bytes, where IPv4 needs 4.
  in6_addr address;
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

Result<AddressList> Resolve(const std::string& host, uint16_t port, const Until& until) {
  const std::string service = std::to_string(port);
  if (IsIpLiteral(host)) {
    addrinfo* found = nullptr;
    const int status = LookUp(host, service, AI_NUMERICHOST | AI_NUMERICSERV, &found);
    if (status != 0) return Fail(LookupError(host, status, errno));
    return AddressList(found, &freeaddrinfo);
  }

  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done.valid()) return Fail(OsError("eventfd for lookup", host, errno));
  const bool started = Spawn("name lookup", [lookup, host, service] {
    addrinfo* found = nullptr;
    const int status = LookUp(host, service, AI_ADDRCONFIG | AI_NUMERICSERV, &found);
    // Saved at once, before locking or any later call can overwrite errno.
    const int error_number = errno;
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->error_number = error_number;
    lookup->addresses.reset(found);
    // Signalled after the fields are set, so a waiter that sees POLLIN may dereference status.
    const uint64_t one = 1;
    (void)!::write(lookup->done.get(), &one, sizeof one);
  });
  if (!started) return Failf("lookup {}: cannot start the lookup", host);
  if (auto answered = WaitFor(lookup->done.get(), POLLIN, until); !answered) {
    return Fail(Wrap(fmt::format("lookup {}", host), answered.error()));
  }
  std::lock_guard lock(lookup->mutex);
  if (*lookup->status != 0) {
    return Fail(LookupError(host, *lookup->status, lookup->error_number));
  }
  // The explicit move is needed because a unique_ptr member cannot be copied out; Lookup is left
  // holding null.
  return std::move(lookup->addresses);
}

}  // namespace kestovan::netconn
