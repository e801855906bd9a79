#include "driver/memory_limit.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "port/system_calls.h"

namespace as136 {
namespace {

// Mount points of the two hierarchies as systems set them up.
constexpr std::string_view kUnifiedHierarchy = "/sys/fs/cgroup";
constexpr std::string_view kMemoryHierarchy = "/sys/fs/cgroup/memory";

// The whole content of the file at `path`; false when it cannot be read.
bool read_system_file(const std::string& path, std::string& content) {
  return port::system_calls().read_system_file(path.c_str(), content) == 0;
}

// `word` as a decimal number; false for anything else (such as "max"). A number past the
// largest value reads as the largest value.
bool parse_number(std::string_view word, uint64_t& value) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error == std::errc::result_out_of_range) value = UINT64_MAX;
  return end == word.data() + word.size();
}

// The first whitespace-separated word of a file as a number; false if the file is missing or
// holds something else.
bool read_number(const std::string& path, uint64_t& value) {
  std::string content;
  if (!read_system_file(path, content)) return false;
  std::istringstream in(content);
  std::string word;
  return (in >> word) && parse_number(word, value);
}

// The number after `key` in a file of "key value" lines (memory.stat); 0 when the file or the
// key is missing.
uint64_t keyed_number(const std::string& path, std::string_view key) {
  std::string content;
  if (!read_system_file(path, content)) return 0;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, word;
    if (!(fields >> name >> word)) continue;
    uint64_t value = 0;
    if (name == key && parse_number(word, value)) return value;
  }
  return 0;
}

uint64_t less(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// The group at `path` and every group above it, up to the hierarchy's top: `visit` gets each
// one's directory (which need not exist: its files then cannot be read). `path` starts with a
// slash.
template <typename Visit>
void walk_up(const std::string& hierarchy, std::string path, Visit visit) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    visit(hierarchy + (path == "/" ? std::string() : path));
    if (path.empty() || path == "/") return;
    const size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

// What a group with a limit leaves: the limit less the use, the file cache not counted.
uint64_t group_room(uint64_t limit, uint64_t use, uint64_t file_cache) {
  return less(limit, use > file_cache ? use - file_cache : 0);
}

// cgroup v2: memory.max (or "max"), memory.current, file pages from memory.stat.
uint64_t unified_room(const std::string& hierarchy, const std::string& path) {
  uint64_t room = kNoLimit;
  walk_up(hierarchy, path, [&](const std::string& dir) {
    uint64_t limit = 0;
    if (!read_number(dir + "/memory.max", limit)) return;
    uint64_t use = 0;
    read_number(dir + "/memory.current", use);
    const std::string stat = dir + "/memory.stat";
    const uint64_t cache = keyed_number(stat, "active_file") + keyed_number(stat, "inactive_file");
    room = std::min(room, group_room(limit, use, cache));
  });
  return room;
}

// cgroup v1: memory.limit_in_bytes, memory.usage_in_bytes, file pages from memory.stat (those
// of the group and the groups below it, as the use counts them).
uint64_t memory_controller_room(const std::string& hierarchy, const std::string& path) {
  uint64_t room = kNoLimit;
  walk_up(hierarchy, path, [&](const std::string& dir) {
    uint64_t limit = 0;
    if (!read_number(dir + "/memory.limit_in_bytes", limit)) return;
    uint64_t use = 0;
    read_number(dir + "/memory.usage_in_bytes", use);
    const std::string stat = dir + "/memory.stat";
    const uint64_t cache =
        keyed_number(stat, "total_active_file") + keyed_number(stat, "total_inactive_file");
    room = std::min(room, group_room(limit, use, cache));
  });
  return room;
}

// Whether the comma-separated controller list of a v1 line of /proc/self/cgroup names memory.
bool names_memory(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// Field `index` (0: address space, 1: resident) of /proc/self/statm, in bytes; 0 if unknown.
uint64_t process_memory(const std::string& root, int index) {
  std::string content;
  if (!read_system_file(root + "/proc/self/statm", content)) return 0;
  std::istringstream in(content);
  uint64_t pages = 0;
  for (int i = 0; i <= index; ++i) {
    if (!(in >> pages)) return 0;
  }
  return pages * page_size();
}

}  // namespace

uint64_t control_group_room(const std::string& root) {
  std::string content;
  if (!read_system_file(root + "/proc/self/cgroup", content)) return kNoLimit;
  uint64_t room = kNoLimit;
  std::istringstream in(content);
  std::string line;
  // Lines are "id:controllers:path"; the unified hierarchy's is "0::path".
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string hierarchy = root;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      hierarchy.append(kUnifiedHierarchy);
      room = std::min(room, unified_room(hierarchy, path));
    } else if (names_memory(controllers)) {
      hierarchy.append(kMemoryHierarchy);
      room = std::min(room, memory_controller_room(hierarchy, path));
    }
  }
  return room;
}

uint64_t physical_memory_room(uint64_t total, const std::string& root) {
  if (total == kNoLimit) return kNoLimit;
  return less(total, process_memory(root, 1));
}

uint64_t address_space_room(uint64_t limit, const std::string& root) {
  if (limit == RLIM_INFINITY) return kNoLimit;
  return less(limit, process_memory(root, 0));
}

uint64_t memory_available() {
  const port::SystemCalls& os = port::system_calls();
  struct sysinfo info {};
  const uint64_t physical =
      os.sysinfo(&info) == 0 ? uint64_t{info.totalram} * (info.mem_unit == 0 ? 1 : info.mem_unit)
                             : kNoLimit;
  struct rlimit address_space {};
  const uint64_t address_space_limit =
      os.getrlimit(RLIMIT_AS, &address_space) == 0 ? address_space.rlim_cur : RLIM_INFINITY;
  return std::min({physical_memory_room(physical), address_space_room(address_space_limit),
                   control_group_room()});
}

}  // namespace as136
