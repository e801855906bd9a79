// Whole runs in a real control group with a memory limit, its hierarchy mounted at a path of the
// test's own in a mount namespace of the run's own, and nothing at the usual place under
// /sys/fs/cgroup (an empty file system covers it). The run finds the limit where
// /proc/self/mountinfo shows the hierarchy and ends with its message, where the kernel would
// otherwise kill it for passing the limit.
//
// Needs root (a group of its own, a mount namespace, mounts) and a memory controller this test
// can give a group of its own: cgroup v1's memory hierarchy, or cgroup v2 with the memory
// controller. A hierarchy the machine lacks is skipped, with the reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/report_text.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

constexpr uint64_t kLimit = uint64_t{48} << 20;

bool has_word(const std::string& list, const std::string& word, char separator) {
  return (separator + list + separator).find(separator + word + separator) != std::string::npos;
}

// One of the two hierarchies that can hold a memory limit.
struct Hierarchy {
  const char* name;
  bool unified;
  const char* limit_file;
  const char* mount_type;     // for mount -t
  const char* mount_options;  // for mount -o
};

const Hierarchy kHierarchies[] = {
    {"cgroup v1", false, "memory.limit_in_bytes", "cgroup", "memory"},
    {"cgroup v2", true, "memory.max", "cgroup2", "rw"},
};

// This process's group in `h` (from /proc/self/cgroup) and where `h` is mounted with its top
// showing (from /proc/self/mountinfo); empty strings when either is missing.
void find_hierarchy(const Hierarchy& h, std::string& group, std::string& mount) {
  group.clear();
  mount.clear();
  std::istringstream groups(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool match = h.unified ? line.compare(0, first, "0") == 0 && controllers.empty()
                                 : has_word(controllers, "memory", ',');
    if (match) group = line.substr(second + 1);
  }
  std::istringstream mounts(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || root != "/") continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type, source, options;
    after >> type >> source >> options;
    if (type == h.mount_type && (h.unified || has_word(options, "memory", ','))) mount = point;
  }
}

// A group of this test's own below this process's group in `h`, with the memory limit kLimit;
// reason() says why there is none.
class LimitedGroup {
 public:
  explicit LimitedGroup(const Hierarchy& h) {
    std::string group, mount;
    find_hierarchy(h, group, mount);
    if (group.empty() || mount.empty()) {
      reason_ = std::string(h.name) + ": no memory hierarchy mounted here";
      return;
    }
    relative_ = (group == "/" ? "" : group) + "/as136_mounted_" + std::to_string(::getpid());
    const std::string parent = mount + (group == "/" ? "" : group);
    if (h.unified) {
      if (!has_word(read_file(parent + "/cgroup.controllers"), "memory", ' ')) {
        reason_ = std::string(h.name) + ": the group " + parent + " has no memory controller";
        return;
      }
      if (!has_word(read_file(parent + "/cgroup.subtree_control"), "memory", ' ')) {
        const std::string failed = write_control(parent + "/cgroup.subtree_control", "+memory");
        if (!failed.empty()) {
          reason_ = std::string(h.name) + ": cannot give the memory controller below: " + failed;
          return;
        }
        enabled_in_ = parent;
      }
    }
    path_ = mount + relative_;
    if (::mkdir(path_.c_str(), 0755) != 0) {
      reason_ = std::string(h.name) + ": cannot make " + path_ + ": " + std::strerror(errno);
      path_.clear();
      return;
    }
    const std::string failed = write_control(path_ + "/" + h.limit_file, std::to_string(kLimit));
    if (!failed.empty()) reason_ = std::string(h.name) + ": " + failed;
    if (h.unified) write_control(path_ + "/memory.swap.max", "0");  // absent without swap
  }
  ~LimitedGroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
    if (!enabled_in_.empty()) write_control(enabled_in_ + "/cgroup.subtree_control", "-memory");
  }
  bool usable() const { return !path_.empty() && reason_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }
  // The group's path within the hierarchy.
  const std::string& relative() const { return relative_; }

 private:
  std::string path_;
  std::string relative_;
  std::string enabled_in_;
  std::string reason_;
};

struct Case {
  const char* name;
  std::string parameters;
  std::string data;  // in.dat, when not empty
  int status;
  std::string err_first;
  std::string report;
};

TEST(MountedElsewhere, LimitOfARealGroupEndsTheRunWithAMessage) {
  const Case cases[] = {
      // 800 MB of points: the point storage is refused.
      {"800 MB of points", "100000000 2 10 in.dat out.rep\n", "100000000*1.5\n100000000*2.5\n",
       41, "forrtl: severe (41): insufficient virtual memory\r\n",
       header(100000000, 2, 10, "in.dat", "out.rep")},
      // A line without end: its record buffer is refused.
      {"an endless line", "1 2 10 '/dev/zero' out.rep\n", "", 98,
       "forrtl: severe (98): cannot allocate memory for the file buffer - out of memory, unit 1, "
       "file /dev/zero\r\n",
       header(1, 2, 10, "/dev/zero", "out.rep")},
  };
  int ran = 0;
  std::string skipped;
  for (const Hierarchy& h : kHierarchies) {
    const LimitedGroup group(h);
    if (!group.usable()) {
      skipped += group.reason() + "; ";
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(h.name) + ": " + c.name);
      TempDir dir;
      if (!c.data.empty()) write_file(dir / "in.dat", c.data);
      write_file(dir / ".stdin", c.parameters);
      ::mkdir((dir / "hierarchy").c_str(), 0755);
      // The shell enters the group, then in a mount namespace of its own mounts the hierarchy at
      // dir/hierarchy, covers /sys/fs/cgroup and becomes the program.
      const std::string script =
          "echo $$ > \"$1/cgroup.procs\" || exit 77\n"
          "exec unshare -m /bin/sh -c '"
          "mount -t " + std::string(h.mount_type) + " -o " + h.mount_options +
          " none hierarchy || exit 77; "
          "mount -t tmpfs none /sys/fs/cgroup || exit 77; "
          "exec \"$0\"' \"$0\" || exit 77\n";
      const int in = ::open((dir / ".stdin").c_str(), O_RDONLY | O_CLOEXEC);
      const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                             0644);
      Process run(Launch{.program = "/bin/sh",
                         .args = {"-c", script, kProgram, group.path()},
                         .directory = dir.path(),
                         .input = in,
                         .error = err});
      ::close(in);
      ::close(err);
      const int status = run.wait();
      const std::string diagnostic = read_file(dir / ".stderr");
      if (exited_with(status, 77)) {
        skipped += std::string(h.name) + ": no mount namespace or mount here: " + diagnostic;
        break;
      }
      ++ran;
      EXPECT_TRUE(exited_with(status, c.status))
          << "wait status " << status << ": " << diagnostic.substr(0, 300);
      EXPECT_EQ(first_line(diagnostic), c.err_first);
      EXPECT_EQ(read_file(dir / "out.rep"), c.report);
      // The mount namespace has gone with the run; the group must be empty for its removal.
    }
  }
  if (ran == 0) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace as136::testing
