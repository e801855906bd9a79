// memory_available() on a machine of the test's own: the files of /proc and /sys, the machine's
// memory and the address-space limit come from fakes put into the system-call table.
#include "driver/memory_limit.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "port/system_calls.h"

namespace as136 {
namespace {

constexpr uint64_t kNone = UINT64_MAX;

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
      {"memory and swap, in units of the kernel", {.files = {}, .ram = 1000, .swap = 24, .mem_unit = 4}, 4096},
      {"a unit of 0 counts as 1", {.files = {}, .ram = 1000, .swap = 24, .mem_unit = 0}, 1024},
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
      {"a limit without its use counts for nothing",
       {.files = {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/memory.max", "4096\n"}}},
       kNone},
      {"lines of cgroup v1 controllers are not v2's group",
       {.files = {{"/proc/self/cgroup", "4:memory:/x\n0::/a\n"},
                  {"/sys/fs/cgroup/a/memory.max", "700\n"},
                  {"/sys/fs/cgroup/a/memory.current", "200\n"},
                  {"/sys/fs/cgroup/x/memory.max", "10\n"},
                  {"/sys/fs/cgroup/x/memory.current", "0\n"}}},
       500},
      // cgroup v1: the memory controller's limit as seen from here.
      {"cgroup v1 limit and use",
       {.files = {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "3000\n"},
                  {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "2500\n"}},
        .ram = 1 << 20},
       500},
      {"something other than a number is no limit",
       {.files = {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "-1\n"},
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

}  // namespace
}  // namespace as136
