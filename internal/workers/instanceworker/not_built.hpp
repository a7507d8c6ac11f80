// internal/workers/instanceworker/not_built.hpp
//
// Stand-ins for the clients of the instance role that this build does not have yet: each acts
// as "nothing registered, nothing to do" (no micro virtual machine restore) and never fails, so
// the role's main road runs without them. NotBuiltLine() is the one
// start-up line that names them. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/workers/instanceworker/clients.hpp"
#include "internal/workers/instanceworker/servicehandler/service_handler.hpp"

namespace kestovan::instanceworker {

// "Not in this build: <parts>; their steps do nothing".
std::string NotBuiltLine();

// The backup step this build has no runs for: the micro virtual machine restore. The other
// steps are the derived client's.
class NotBuiltBackupRuns : public BackupClient, public servicehandler::BackupClient {
 public:
  Result<> RunMicrovmRestore(const servicehandler::MicrovmRestoreInfo&, const std::string&,
                             bool) override {
    return {};
  }
};

}  // namespace kestovan::instanceworker
