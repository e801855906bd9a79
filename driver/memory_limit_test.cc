// The memory limits read from trees of /proc and /sys files built in a temporary directory, and
// memory_available() on a machine of the test's own, whose files of /proc and /sys, memory and
// address-space limit come from fakes put into the system-call table. Expected rooms are worked
// by hand: a group's limit less its use, the file cache not counted, the least over the group
// and the groups above it.
#include "driver/memory_limit.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "port/system_calls.h"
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
  const Tree tree(Files{{"/proc/self/statm", "90000 250 30 10 0 200 0\n"}});
  EXPECT_EQ(physical_memory_room(2048 * kMiB, tree.root()), 2048 * kMiB - 250 * page);
  EXPECT_EQ(physical_memory_room(100 * page, tree.root()), 0u);
  EXPECT_EQ(physical_memory_room(kNoLimit, tree.root()), kNoLimit);
  const Tree without(Files{});
  EXPECT_EQ(physical_memory_room(2048 * kMiB, without.root()), 2048 * kMiB) << "resident unknown";
}

TEST(AddressSpaceRoom, LimitLessTheAddressSpaceInUse) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const Tree tree(Files{{"/proc/self/statm", "90000 250 30 10 0 200 0\n"}});
  EXPECT_EQ(address_space_room(1024 * kMiB, tree.root()), 1024 * kMiB - 90000 * page);
  EXPECT_EQ(address_space_room(page, tree.root()), 0u);
  EXPECT_EQ(address_space_room(RLIM_INFINITY, tree.root()), kNoLimit);
}

constexpr uint64_t kNone = kNoLimit;

// The machine a case describes.
struct Machine {
  std::map<std::string, std::string> files;  // path -> content; any other path is missing
  uint64_t ram = 0;                          // sysinfo: 0 means sysinfo fails
  uint64_t swap = 0;
  unsigned mem_unit = 1;
  uint64_t address_space = RLIM_INFINITY;    // RLIMIT_AS; 0 means getrlimit fails
};

// The machine in force while a case runs; the fakes read it.
const Machine* g_machine = nullptr;

int fake_read_system_file(const char* path, std::string& content) {
  content.clear();
  const auto found = g_machine->files.find(path);
  if (found == g_machine->files.end()) {
    errno = ENOENT;
    return -1;
  }
  content = found->second;
  return 0;
}

int fake_sysinfo(struct sysinfo* info) {
  if (g_machine->ram == 0) {
    errno = ENOSYS;
    return -1;
  }
  *info = {};
  info->totalram = g_machine->ram;
  info->totalswap = g_machine->swap;
  info->mem_unit = g_machine->mem_unit;
  return 0;
}

int fake_getrlimit(int resource, struct rlimit* limit) {
  if (resource != RLIMIT_AS || g_machine->address_space == 0) {
    errno = EINVAL;
    return -1;
  }
  limit->rlim_cur = g_machine->address_space;
  limit->rlim_max = RLIM_INFINITY;
  return 0;
}

// The fakes in the table for as long as it lives; the real calls back afterwards.
class FakeMachine {
 public:
  explicit FakeMachine(const Machine& machine) {
    g_machine = &machine;
    port::SystemCalls& os = port::system_calls();
    os.read_system_file = fake_read_system_file;
    os.sysinfo = fake_sysinfo;
    os.getrlimit = fake_getrlimit;
  }
  ~FakeMachine() {
    port::system_calls() = port::real_system_calls();
    g_machine = nullptr;
  }
};

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

struct Case {
  const char* name;
  Machine machine;
  uint64_t expected;
};

TEST(MemoryAvailable, LeastOfEveryLimitThatCanBeRead) {
  const Case cases[] = {
      {"nothing can be read", {}, kNone},
      // Physical memory as the system counts it; swap does not count.
      {"memory in units of the kernel, swap left out",
       {.files = {}, .ram = 1000, .swap = 24, .mem_unit = 4}, 4000},
      {"a unit of 0 counts as 1", {.files = {}, .ram = 1000, .swap = 24, .mem_unit = 0}, 1000},
      {"physical memory less the resident pages",
       {.files = {{"/proc/self/statm", "10 3 2 1 0 5 0\n"}}, .ram = 1 << 30},
       (1 << 30) - 3 * kPage},
      // cgroup v2: the own group and every group above it; "max" is no limit.
      {"own group without a limit, its parent with one",
       {.files = {{"/proc/self/cgroup", "0::/a/b\n"},
                  {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
                  {"/sys/fs/cgroup/a/b/memory.current", "100\n"},
                  {"/sys/fs/cgroup/a/memory.max", "5000\n"},
                  {"/sys/fs/cgroup/a/memory.current", "1000\n"}}},
       4000},
      {"the tightest group counts, wherever it is",
       {.files = {{"/proc/self/cgroup", "0::/a/b\n"},
                  {"/sys/fs/cgroup/a/b/memory.max", "3000\n"},
                  {"/sys/fs/cgroup/a/b/memory.current", "2900\n"},
                  {"/sys/fs/cgroup/a/memory.max", "5000\n"},
                  {"/sys/fs/cgroup/a/memory.current", "1000\n"},
                  {"/sys/fs/cgroup/memory.max", "100000\n"},
                  {"/sys/fs/cgroup/memory.current", "10\n"}},
        .ram = 1 << 20},
       100},
      {"a group over its limit leaves nothing",
       {.files = {{"/proc/self/cgroup", "0::/\n"},
                  {"/sys/fs/cgroup/memory.max", "4096\n"},
                  {"/sys/fs/cgroup/memory.current", "8192\n"}}},
       0},
      {"a limit whose use cannot be read counts whole",
       {.files = {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/memory.max", "4096\n"}}},
       4096},
      {"lines of cgroup v1 controllers are not v2's group",
       {.files = {{"/proc/self/cgroup", "4:memory:/x\n0::/a\n"},
                  {"/sys/fs/cgroup/a/memory.max", "700\n"},
                  {"/sys/fs/cgroup/a/memory.current", "200\n"},
                  {"/sys/fs/cgroup/x/memory.max", "10\n"},
                  {"/sys/fs/cgroup/x/memory.current", "0\n"}}},
       500},
      // cgroup v1: the memory controller's group of this process and the groups above it.
      {"cgroup v1 limit and use at the top above the own group",
       {.files = {{"/proc/self/cgroup", "4:memory:/jobs/1\n"},
                  {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "3000\n"},
                  {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "2500\n"}},
        .ram = 1 << 20},
       500},
      {"something other than a number is no limit",
       {.files = {{"/proc/self/cgroup", "4:memory:/\n"},
                  {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "-1\n"},
                  {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "2500\n"}}},
       kNone},
      // The address-space limit less the address space in use (pages of /proc/self/statm).
      {"address space limit less what is in use",
       {.files = {{"/proc/self/statm", "10 3 2 1 0 5 0\n"}},
        .ram = 1 << 30,
        .address_space = 1000 * kPage},
       990 * kPage},
      {"address space in use unknown: the whole limit",
       {.files = {}, .ram = 1 << 30, .address_space = 1000 * kPage},
       1000 * kPage},
      {"no address space limit", {.files = {}, .ram = 1 << 30, .address_space = RLIM_INFINITY}, 1 << 30},
      {"address space limit that cannot be read", {.files = {}, .ram = 1 << 30, .address_space = 0}, 1 << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeMachine fake(c.machine);
    EXPECT_EQ(memory_available(), c.expected);
  }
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

namespace as136 {
namespace {

// The groups found where /proc/self/mountinfo shows the hierarchies mounted, which need not be
// where systems usually mount them. Each case also holds a decoy at the usual place, with a
// limit of 1 MiB, that must not count when the table shows the hierarchy elsewhere.
TEST(ControlGroupRoom, WhereMountInfoShowsTheHierarchies) {
  const std::string v1_line = "35 31 0:32 / /opt/cg/mem rw,relatime shared:9 - cgroup cgroup rw,memory\n";
  const GroupCase cases[] = {
      {"v1 memory controller mounted at another path",
       {{"/proc/self/mountinfo",
         "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
         "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
         "33 31 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n" + v1_line},
        {"/proc/self/cgroup", "4:memory:/jobs/17\n3:cpu:/\n0::/\n"},
        // 20 MiB less 4 MiB of use: 16 MiB.
        {"/opt/cg/mem/jobs/17/memory.limit_in_bytes", mib(20)},
        {"/opt/cg/mem/jobs/17/memory.usage_in_bytes", mib(4)},
        {"/sys/fs/cgroup/memory/jobs/17/memory.limit_in_bytes", mib(1)}},
       16 * kMiB},
      {"v1 among other controllers, a mount point with a blank, the group above counts",
       {{"/proc/self/mountinfo",
         "40 22 0:40 / /srv/control\\040groups rw - cgroup none rw,cpuset,memory\n"},
        {"/proc/self/cgroup", "6:cpuset,memory:/batch/job\n"},
        {"/srv/control groups/batch/job/memory.limit_in_bytes", mib(4096)},
        {"/srv/control groups/batch/memory.limit_in_bytes", mib(40)},
        {"/srv/control groups/batch/memory.usage_in_bytes", mib(8)},
        {"/sys/fs/cgroup/memory/batch/memory.limit_in_bytes", mib(1)}},
       32 * kMiB},
      {"v1 mount showing the own group as its top: the groups above are out of sight",
       {{"/proc/self/mountinfo",
         "50 40 0:32 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
        {"/proc/self/cgroup", "4:memory:/docker/abc\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", mib(100)},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", mib(30)},
        // Read as the own group's parent, a file here would count: it is another group.
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", mib(1)}},
       70 * kMiB},
      {"cgroup v2 beside v1 (a hybrid system)",
       {{"/proc/self/mountinfo",
         "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/user.slice\n"},
        {"/sys/fs/cgroup/unified/user.slice/memory.max", mib(64)},
        {"/sys/fs/cgroup/unified/user.slice/memory.current", mib(60)},
        {"/sys/fs/cgroup/user.slice/memory.max", mib(1)}},
       4 * kMiB},
      // A mount that a later one covers cannot be reached: the usual place is read instead, as
      // when the table shows no hierarchy at all.
      {"a covered mount does not count",
       {{"/proc/self/mountinfo", v1_line + "60 22 0:50 / /opt rw - tmpfs tmpfs rw\n"},
        {"/proc/self/cgroup", "4:memory:/jobs/17\n"},
        {"/opt/cg/mem/jobs/17/memory.limit_in_bytes", mib(1)},
        {"/sys/fs/cgroup/memory/jobs/17/memory.limit_in_bytes", mib(30)}},
       30 * kMiB},
      {"no mount of a memory hierarchy: the usual places",
       {{"/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"},
        {"/proc/self/cgroup", "0::/g\n"},
        {"/sys/fs/cgroup/g/memory.max", mib(12)}},
       12 * kMiB},
      {"a group outside every mount of its hierarchy has no limit in sight",
       {{"/proc/self/mountinfo", "50 40 0:32 /docker/abc /mem rw - cgroup cgroup rw,memory\n"},
        {"/proc/self/cgroup", "4:memory:/other\n"},
        {"/mem/memory.limit_in_bytes", mib(1)},
        {"/sys/fs/cgroup/memory/other/memory.limit_in_bytes", mib(1)}},
       kNoLimit},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.files);
    EXPECT_EQ(control_group_room(tree.root()), c.room);
  }
}

// memory.stat of a real group runs to several KiB; the file-cache lines may come after the first
// 4 KiB, and must be read all the same (else the cache would count as use).
TEST(ControlGroupRoom, FileCacheLinesPastTheFirstBlockOfMemoryStat) {
  std::string padding;
  for (int i = 0; padding.size() <= 5000; ++i) padding += "counter_" + std::to_string(i) + " 7\n";
  const std::string v2_stat = "anon 1\n" + padding + "active_file " +
                              std::to_string(30 * kMiB) + "\ninactive_file " +
                              std::to_string(10 * kMiB) + "\n";
  const std::string v1_stat = padding + "total_active_file " + std::to_string(30 * kMiB) +
                              "\ntotal_inactive_file " + std::to_string(10 * kMiB) + "\n";
  ASSERT_GT(v2_stat.find("active_file"), 4096u);
  ASSERT_GT(v1_stat.find("total_active_file"), 4096u);
  const GroupCase cases[] = {
      // 100 MiB less 50 MiB of use of which 40 MiB are file pages: 90 MiB.
      {"cgroup v2",
       {{"/proc/self/cgroup", "0::/g\n"},
        {"/sys/fs/cgroup/g/memory.max", mib(100)},
        {"/sys/fs/cgroup/g/memory.current", mib(50)},
        {"/sys/fs/cgroup/g/memory.stat", v2_stat}},
       90 * kMiB},
      {"cgroup v1",
       {{"/proc/self/cgroup", "4:memory:/g\n"},
        {"/sys/fs/cgroup/memory/g/memory.limit_in_bytes", mib(100)},
        {"/sys/fs/cgroup/memory/g/memory.usage_in_bytes", mib(50)},
        {"/sys/fs/cgroup/memory/g/memory.stat", v1_stat}},
       90 * kMiB},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.files);
    EXPECT_EQ(control_group_room(tree.root()), c.room);
  }
}

// The memory the system can give: MemAvailable, which leaves out what other processes use, not
// physical memory less the program's own; the old rule only where the kernel does not tell it.
TEST(MemoryAvailable, MemAvailableOfTheMachine) {
  const std::string meminfo_head = "MemTotal:       24683492 kB\nMemFree:          100000 kB\n";
  const Case cases[] = {
      {"a machine with little available memory",
       {.files = {{"/proc/meminfo", meminfo_head + "MemAvailable:      51200 kB\nBuffers: 1 kB\n"},
                  {"/proc/self/statm", "10 3 2 1 0 5 0\n"}},
        .ram = uint64_t{24} << 30},
       50 * kMiB},
      {"a group's limit below what is available",
       {.files = {{"/proc/meminfo", meminfo_head + "MemAvailable:    8388608 kB\n"},
                  {"/proc/self/cgroup", "0::/g\n"},
                  {"/sys/fs/cgroup/g/memory.max", mib(64)}},
        .ram = uint64_t{24} << 30},
       64 * kMiB},
      {"a kernel that does not tell it: physical memory less the resident pages",
       {.files = {{"/proc/meminfo", meminfo_head},
                  {"/proc/self/statm", "10 3 2 1 0 5 0\n"}},
        .ram = 1 << 30},
       (1 << 30) - 3 * kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeMachine fake(c.machine);
    EXPECT_EQ(memory_available(), c.expected);
  }
}

}  // namespace
}  // namespace as136
