/*
 * Holds the text of the start-up line that names what this build leaves out.
 */
#include "internal/workers/instanceworker/not_built.hpp"

namespace kestovan::instanceworker {

std::string NotBuiltLine() {
  return "[InstanceWorker] Not in this build: micro virtual machine backup and restore runs; "
         "their steps do nothing";
}

}  // namespace kestovan::instanceworker
