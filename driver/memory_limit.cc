#include "driver/memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include "port/system_calls.h"

namespace as136 {
namespace {

// The content of a file of /proc or /sys, as a stream; an empty one when the file cannot be read.
std::istringstream system_file(const std::string& path) {
  std::string content;
  port::system_calls().read_system_file(path.c_str(), content);
  return std::istringstream(content);
}

// The first whitespace-separated number of a file; false if the file is missing or holds
// something else (such as "max").
bool read_number(const std::string& path, uint64_t& value) {
  std::istringstream in = system_file(path);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoull(word);
  return true;
}

uint64_t less(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// cgroup v2: the group named by "0::/path" in /proc/self/cgroup and every group above it.
uint64_t control_group_room() {
  uint64_t room = UINT64_MAX;
  std::istringstream in = system_file("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::string group = line.substr(3);
    for (;;) {
      const std::string dir = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
      uint64_t limit = 0, current = 0;
      if (read_number(dir + "/memory.max", limit) && read_number(dir + "/memory.current", current)) {
        room = std::min(room, less(limit, current));
      }
      if (group.empty() || group == "/") break;
      const size_t slash = group.rfind('/');
      group = slash == 0 ? "/" : group.substr(0, slash);
    }
  }
  // cgroup v1: the memory controller's limit of the hierarchy's root as seen from here.
  uint64_t limit = 0, usage = 0;
  if (read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes", limit) &&
      read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes", usage)) {
    room = std::min(room, less(limit, usage));
  }
  return room;
}

}  // namespace

uint64_t memory_available() {
  uint64_t room = UINT64_MAX;
  const port::SystemCalls& os = port::system_calls();
  struct sysinfo info {};
  if (os.sysinfo(&info) == 0) {
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    room = (uint64_t{info.totalram} + uint64_t{info.totalswap}) * unit;
  }
  struct rlimit as_limit {};
  if (os.getrlimit(RLIMIT_AS, &as_limit) == 0 && as_limit.rlim_cur != RLIM_INFINITY) {
    // Address space in use: the first number of /proc/self/statm, in pages.
    uint64_t pages = 0;
    read_number("/proc/self/statm", pages);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    room = std::min(room, less(as_limit.rlim_cur, pages * page));
  }
  return std::min(room, control_group_room());
}

}  // namespace as136
