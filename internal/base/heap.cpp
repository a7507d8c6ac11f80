#include "internal/base/heap.hpp"

#include <malloc.h>

namespace kestovan::heap {

void LimitArenas() { ::mallopt(M_ARENA_MAX, kMaxArenas); }

void ReleaseFreeHeap() { ::malloc_trim(0); }

}  // namespace kestovan::heap
