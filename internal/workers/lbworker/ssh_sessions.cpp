/*
 * Sorts one delivery of SSH accesses by comparing their times with a single `now` given by the
 * caller, and turns each access it keeps into relay Params on the way.
 */
#include "internal/workers/lbworker/ssh_sessions.hpp"

#include <chrono>

namespace kestovan::lbworker {

sshrule::Params LbSshParams(const openapi::ListSshResponseSsh& ssh) {
  return sshrule::Params{.PublicIp = ssh.PublicIp,
                         .ServiceUuid = ssh.ServiceUuid,
                         .ServiceType = "",
                         .SshUuid = ssh.ServiceSshUuid,
                         .InstancePrivateIp = ssh.InstancePrivateIp,
                         .PublicKey = ssh.PublicKey,
                         .ContainerId = ssh.ContainerId,
                         .Command = ssh.Command};
}

SshSessions SortSshSessions(const std::vector<openapi::ListSshResponseSsh>& entries,
                            const Time& now) {
  SshSessions sorted;
  for (const auto& ssh : entries) {
    // Tested first: a zero time plus any ordinary duration ends long before now, so an unopened
    // access would land in toClose.
    if (ssh.OpenedAt.IsZero()) {
      sorted.toOpen.push_back(LbSshParams(ssh));
      continue;
    }
    const Time ends = ssh.OpenedAt.Add(std::chrono::minutes(ssh.DurationMinutes));
    // The comparison is strict, so an access ending exactly at now is not yet expired.
    if (ends < now) {
      sorted.toClose.push_back(LbSshParams(ssh));
    } else if (ssh.ClosedAt.IsZero()) {
      sorted.active.push_back(LbSshParams(ssh));
    }
  }
  return sorted;
}

}  // namespace kestovan::lbworker
