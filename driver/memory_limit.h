// How much more memory this process can be given, for refusing to grow the run's storage before
// touching memory it could never get: on Linux memory is promised lazily, so an allocation that
// cannot be backed succeeds, and the process is killed later (by the kernel's out-of-memory
// killer, or its control group's) instead of hearing "no".
//
// The room is the least of what each limit leaves:
//   - the memory limit of the process's own control group and of every group above it, in the
//     cgroup v2 hierarchy (memory.max, the path from the "0::" line of /proc/self/cgroup) and in
//     cgroup v1's memory hierarchy (memory.limit_in_bytes, the path from the "memory" line): the
//     limit less the group's use (memory.current, memory.usage_in_bytes), not counting the page
//     cache of files (the active and inactive file pages of memory.stat), which the system takes
//     back before it runs out. The hierarchies are found where /proc/self/mountinfo shows them
//     mounted (a mount that another one covers does not count), and at /sys/fs/cgroup and
//     /sys/fs/cgroup/memory when it shows none. A mount may show a group below the hierarchy's
//     top (a container's): the groups above it are out of sight. A group whose directory is not
//     there is passed over for the one above it: a container shows its own group as the
//     hierarchy's top;
//   - the address-space limit (RLIMIT_AS) less the address space in use (/proc/self/statm);
//   - the memory the system can give new allocations without swapping (MemAvailable of
//     /proc/meminfo), which leaves out what other processes use; where the kernel does not tell
//     it, physical memory (as sysinfo counts it) less the process's resident memory. Swap does
//     not count: a run that needs it would crawl, and under a control group it may not be had.
//
// The files are read through the port's system calls (port/system_calls.h), and the readers
// take `root`, a directory that stands for "/" ("" for the machine's own): a test can show them a
// tree of its own, or files of its own through the table.
#pragma once

#include <cstdint>
#include <string>

namespace as136 {

inline constexpr uint64_t kNoLimit = UINT64_MAX;

// Room under the memory limits of the process's control groups, v2 and v1 (see above); kNoLimit
// when no group has one.
uint64_t control_group_room(const std::string& root = "");

// MemAvailable of /proc/meminfo; without it, `total` (the machine's physical memory, kNoLimit
// when unknown) less the process's resident memory, kNoLimit for kNoLimit.
uint64_t physical_memory_room(uint64_t total, const std::string& root = "");

// `limit` (an address-space limit, RLIM_INFINITY for none) less the address space in use;
// kNoLimit for no limit.
uint64_t address_space_room(uint64_t limit, const std::string& root = "");

// The least of the three for this process. kNoLimit when none of them can be read.
uint64_t memory_available();

}  // namespace as136
