// The memory limits read from trees of /proc and /sys files built in a temporary directory.
// Expected rooms are worked by hand: a group's limit less its use, the file cache not counted,
// the least over the group and the groups above it.
#include "driver/memory_limit.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace as136 {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string mib(uint64_t count) { return std::to_string(count * kMiB) + "\n"; }

// A tree of files under a temporary directory that stands for "/".
using Files = std::vector<std::pair<std::string, std::string>>;

class Tree {
 public:
  explicit Tree(const Files& files) {
    for (const auto& [path, content] : files) {
      const fs::path file = fs::path(dir_.path()) / path.substr(1);
      fs::create_directories(file.parent_path());
      testing::write_file(file, content);
    }
  }
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

struct GroupCase {
  const char* name;
  Files files;
  uint64_t room;
};

TEST(ControlGroupRoom, OwnGroupAndTheGroupsAboveIt) {
  const GroupCase cases[] = {
      {"v2: the least room on the way up",
       {{"/proc/self/cgroup", "0::/a/b/c\n"},
        {"/sys/fs/cgroup/a/b/c/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/b/c/memory.current", mib(40)},
        // 300 MiB less 100 MiB of use of which 50 MiB are file pages: 250 MiB.
        {"/sys/fs/cgroup/a/b/memory.max", mib(300)},
        {"/sys/fs/cgroup/a/b/memory.current", mib(100)},
        {"/sys/fs/cgroup/a/b/memory.stat",
         "anon 52428800\nfile 52428800\nactive_file " + std::to_string(30 * kMiB) +
             "\ninactive_file " + std::to_string(20 * kMiB) + "\n"},
        // 1 GiB less 900 MiB: 124 MiB, the least.
        {"/sys/fs/cgroup/a/memory.max", mib(1024)},
        {"/sys/fs/cgroup/a/memory.current", mib(900)}},
       124 * kMiB},
      {"v2: a container shows its own group as the top",
       {{"/proc/self/cgroup", "0::/system.slice/docker-1234.scope\n"},
        {"/sys/fs/cgroup/memory.max", mib(512)},
        {"/sys/fs/cgroup/memory.current", mib(12)}},
       500 * kMiB},
      {"v2: no limit anywhere",
       {{"/proc/self/cgroup", "0::/user.slice/session-1.scope\n"},
        {"/sys/fs/cgroup/user.slice/session-1.scope/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
       kNoLimit},
      {"v1: the memory controller's group, not the hierarchy's top",
       {{"/proc/self/cgroup", "9:name=systemd:/\n8:pids:/\n4:memory:/jobs/17\n3:cpuset:/\n"},
        // 256 MiB less 56 MiB of use of which 6 MiB are file pages: 206 MiB.
        {"/sys/fs/cgroup/memory/jobs/17/memory.limit_in_bytes", mib(256)},
        {"/sys/fs/cgroup/memory/jobs/17/memory.usage_in_bytes", mib(56)},
        {"/sys/fs/cgroup/memory/jobs/17/memory.stat",
         "cache 0\nactive_file 1\ntotal_active_file " + std::to_string(4 * kMiB) +
             "\ntotal_inactive_file " + std::to_string(2 * kMiB) + "\n"},
        // The top's "no limit" and a use past it leave more room than the group.
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", mib(20000)},
        // Another controller's hierarchy is not the memory controller's.
        {"/sys/fs/cgroup/pids/memory.limit_in_bytes", mib(1)}},
       206 * kMiB},
      {"v1: memory among other controllers, a group above with less room",
       {{"/proc/self/cgroup", "5:memory,hugetlb:/batch/job\n"},
        {"/sys/fs/cgroup/memory/batch/job/memory.limit_in_bytes", mib(4096)},
        {"/sys/fs/cgroup/memory/batch/memory.limit_in_bytes", mib(2048)},
        {"/sys/fs/cgroup/memory/batch/memory.usage_in_bytes", mib(2000)}},
       48 * kMiB},
      {"v1 and v2 both: the least of the two",
       {{"/proc/self/cgroup", "4:memory:/g\n0::/g\n"},
        {"/sys/fs/cgroup/memory/g/memory.limit_in_bytes", mib(100)},
        {"/sys/fs/cgroup/g/memory.max", mib(64)}},
       64 * kMiB},
      {"a use past the limit leaves nothing",
       {{"/proc/self/cgroup", "0::/g\n"},
        {"/sys/fs/cgroup/g/memory.max", mib(64)},
        {"/sys/fs/cgroup/g/memory.current", mib(65)}},
       0},
      {"file cache larger than the rest of the use: the whole limit",
       {{"/proc/self/cgroup", "0::/g\n"},
        {"/sys/fs/cgroup/g/memory.max", mib(64)},
        {"/sys/fs/cgroup/g/memory.current", mib(10)},
        {"/sys/fs/cgroup/g/memory.stat", "active_file " + std::to_string(11 * kMiB) + "\n"}},
       64 * kMiB},
      {"a limit past the largest number: none",
       {{"/proc/self/cgroup", "0::/g\n"},
        {"/sys/fs/cgroup/g/memory.max", "99999999999999999999\n"}},
       kNoLimit},
      {"no /proc/self/cgroup", {{"/sys/fs/cgroup/memory.max", mib(1)}}, kNoLimit},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.files);
    EXPECT_EQ(control_group_room(tree.root()), c.room);
  }
}

TEST(PhysicalMemoryRoom, TotalLessTheResidentPages) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const Tree tree(Files{{"/proc/meminfo", "MemTotal:        2048000 kB\nMemFree:  100 kB\n"
                                     "SwapTotal:      8000000 kB\n"},
                   {"/proc/self/statm", "90000 250 30 10 0 200 0\n"}});
  EXPECT_EQ(physical_memory_room(tree.root()), uint64_t{2048000} * 1024 - 250 * page);
  const Tree without(Files{{"/proc/self/statm", "90000 250 30 10 0 200 0\n"}});
  EXPECT_EQ(physical_memory_room(without.root()), kNoLimit);
}

TEST(AddressSpaceRoom, LimitLessTheAddressSpaceInUse) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const Tree tree(Files{{"/proc/self/statm", "90000 250 30 10 0 200 0\n"}});
  EXPECT_EQ(address_space_room(1024 * kMiB, tree.root()), 1024 * kMiB - 90000 * page);
  EXPECT_EQ(address_space_room(page, tree.root()), 0u);
  EXPECT_EQ(address_space_room(RLIM_INFINITY, tree.root()), kNoLimit);
}

// On this machine: no more than its physical memory, and some room.
TEST(MemoryAvailable, WithinThisMachinesMemory) {
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  const uint64_t physical = uint64_t{info.totalram} * (info.mem_unit == 0 ? 1 : info.mem_unit);
  const uint64_t room = memory_available();
  EXPECT_LE(room, physical);
  EXPECT_GT(room, 0u);
}

}  // namespace
}  // namespace as136
