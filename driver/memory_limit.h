// How much more memory this process can be given, for refusing a run before touching storage
// it could never get: on Linux memory is promised lazily, so an allocation that cannot be
// backed succeeds and the process is killed later instead of hearing "no".
#pragma once

#include <cstdint>

namespace as136 {

// The least of: physical memory plus swap; the address-space limit (RLIMIT_AS) less the
// address space already in use; and, for this process's control group and each group above it,
// its memory limit less its current use. UINT64_MAX when none of them can be read.
uint64_t memory_available();

}  // namespace as136
