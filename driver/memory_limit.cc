#include "driver/memory_limit.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The number after `key` in `content`, lines of "key value" (memory.stat) or "key: value kB"
// (/proc/meminfo, the key then ending in its colon); false when the key is missing.
bool keyed_number(const std::string& content, std::string_view key, uint64_t& value) {
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, word;
    if (!(fields >> name >> word)) continue;
    if (name == key && parse_number(word, value)) return true;
  }
  return false;
}

// The file cache of memory.stat at `path`: the sum of the numbers after `active` and `inactive`
// (0 for a missing file or key).
uint64_t file_cache(const std::string& path, std::string_view active, std::string_view inactive) {
  std::string content;
  if (!read_system_file(path, content)) return 0;
  uint64_t active_bytes = 0, inactive_bytes = 0;
  if (!keyed_number(content, active, active_bytes)) active_bytes = 0;
  if (!keyed_number(content, inactive, inactive_bytes)) inactive_bytes = 0;
  return active_bytes + inactive_bytes;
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
    const uint64_t cache = file_cache(dir + "/memory.stat", "active_file", "inactive_file");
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
    const uint64_t cache =
        file_cache(dir + "/memory.stat", "total_active_file", "total_inactive_file");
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

// The two kinds of hierarchy that can hold a memory limit.
enum class Hierarchy { kUnified, kMemory };

// A mount of a control-group hierarchy: which group of the hierarchy it shows (`root`) and where
// (`point`).
struct Mount {
  Hierarchy hierarchy;
  std::string root;
  std::string point;
};

// A path field of /proc/self/mountinfo, whose blanks, tabs, newlines and backslashes stand as
// three-digit octal escapes (\040).
std::string unescape(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Whether `path` is `directory` or lies below it.
bool within(std::string_view path, std::string_view directory) {
  if (directory == "/") return true;
  return path.starts_with(directory) &&
         (path.size() == directory.size() || path[directory.size()] == '/');
}

// The mounts of the cgroup v2 hierarchy and of cgroup v1's memory controller that the table of
// /proc/self/mountinfo shows and that can be reached by their mount points: a mount that a later
// one covers (mounted on its mount point or on a directory above it) is hidden and left out.
// Lines are "id parent major:minor root point options [optional fields] - type source options".
std::vector<Mount> control_group_mounts(const std::string& table) {
  struct Line {
    std::string point;
    std::optional<Mount> mount;
  };
  std::vector<Line> lines;
  std::istringstream in(table);
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    Line line{unescape(point), std::nullopt};
    const size_t dash = text.find(" - ");
    if (dash != std::string::npos) {
      std::istringstream after(text.substr(dash + 3));
      std::string type, source, options;
      after >> type >> source >> options;
      if (type == "cgroup2") {
        line.mount = Mount{Hierarchy::kUnified, unescape(root), line.point};
      } else if (type == "cgroup" && names_memory(options)) {
        line.mount = Mount{Hierarchy::kMemory, unescape(root), line.point};
      }
    }
    lines.push_back(std::move(line));
  }
  std::vector<Mount> mounts;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].mount) continue;
    bool covered = false;
    for (size_t j = i + 1; j < lines.size() && !covered; ++j) {
      covered = within(lines[i].point, lines[j].point);
    }
    if (!covered) mounts.push_back(*lines[i].mount);
  }
  return mounts;
}

// Calls `visit` with the directory that stands for the top of the hierarchy and the group's path
// below it, for the group at `path` (from /proc/self/cgroup) of `hierarchy`: through the first
// mount that shows the group (its root the group or a group above it), the groups above the
// mount's root being out of sight; or, when no mount of the hierarchy can be reached, at the
// place systems mount it.
template <typename Visit>
void for_group(const std::vector<Mount>& mounts, Hierarchy hierarchy, const std::string& root,
               const std::string& path, Visit visit) {
  bool mounted = false;
  for (const Mount& mount : mounts) {
    if (mount.hierarchy != hierarchy) continue;
    mounted = true;
    if (!within(path, mount.root)) continue;
    const std::string below = mount.root == "/" ? path : path.substr(mount.root.size());
    visit(root + (mount.point == "/" ? std::string() : mount.point), below.empty() ? "/" : below);
    return;
  }
  if (!mounted) {
    std::string top = root;
    top.append(hierarchy == Hierarchy::kUnified ? kUnifiedHierarchy : kMemoryHierarchy);
    visit(top, path);
  }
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
  std::string mount_table;
  const bool mounts_known = read_system_file(root + "/proc/self/mountinfo", mount_table);
  const std::vector<Mount> mounts = mounts_known ? control_group_mounts(mount_table)
                                                 : std::vector<Mount>();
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
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for_group(mounts, Hierarchy::kUnified, root, path, [&](const std::string& top, const std::string& below) {
        room = std::min(room, unified_room(top, below));
      });
    } else if (names_memory(controllers)) {
      for_group(mounts, Hierarchy::kMemory, root, path, [&](const std::string& top, const std::string& below) {
        room = std::min(room, memory_controller_room(top, below));
      });
    }
  }
  return room;
}

uint64_t physical_memory_room(uint64_t total, const std::string& root) {
  std::string content;
  uint64_t available_kib = 0;
  if (read_system_file(root + "/proc/meminfo", content) &&
      keyed_number(content, "MemAvailable:", available_kib)) {
    return available_kib > UINT64_MAX / 1024 ? UINT64_MAX : available_kib * 1024;
  }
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
