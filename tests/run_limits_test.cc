// Whole runs under the limits of the process: open descriptors, and the memory limits of its
// control groups.
//
// Expected reports are worked by hand from the record layout (as136_test.cc): a text item
// opening a line gets one leading blank, integers take 12 characters and reals 15.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program.h"
#include "tests/support/report_text.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

const std::string kProgram = AS136_PROGRAM;

struct Finished {
  int wait_status = -1;
  std::string out;
  std::string err;
};

// Runs `shell` ("$0" is the program) in `dir`, standard input a pipe that receives `input` and
// is then closed, standard output and error caught in .stdout and .stderr.
Finished run_through_pipe(const std::string& dir, const std::string& shell,
                          const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int out = ::open((dir + "/.stdout").c_str(), flags, 0644);
  const int err = ::open((dir + "/.stderr").c_str(), flags, 0644);
  Process run(Launch{.program = "/bin/sh",
                     .args = {"-c", shell, kProgram},
                     .directory = dir,
                     .input = in[0],
                     .output = out,
                     .error = err});
  ::close(in[0]);
  ::close(out);
  ::close(err);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  Finished f;
  f.wait_status = run.wait();
  f.out = read_file(dir + "/.stdout");
  f.err = read_file(dir + "/.stderr");
  return f;
}

// ---- Open descriptors

// Descriptors this test process was given open (a test runner's) would pass on to the run and
// take up the few it is allowed: they are closed on exec.
void keep_own_descriptors_from_runs() {
#if defined(AS136_SANITIZE)
  // UndefinedBehaviorSanitizer looks at objects through a pipe of its own, which a run with no
  // descriptor to spare cannot make: its checks then fail where nothing is wrong.
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  keep_own_descriptors_from_children();
}

// Five descriptors: the three standard streams and two more. Standard input from a pipe is
// looked into through a private pipe, which takes both; the files to connect get them back, and
// standard input is read a byte at a time from then on. The bytes looked at ahead and not used
// are read again: the points after the parameters on CONIN$, or the input after the statement,
// which is left to the next reader.
TEST(DescriptorLimit, LookAheadGivesItsPipeBackToTheFiles) {
  struct Case {
    const char* name;
    std::string input;
    std::string data_file;  // written into the directory when not empty
    std::string infile;
    std::string rest;       // what the next reader of standard input (cat) gets
  };
  const Case cases[] = {
      {"points on CONIN$", "1 2 10 CONIN$ r.rep\n" + kFourPoints, "", "CONIN$", ""},
      {"a data file, the input going on", "1 2\n10 d.dat r.rep\nthe next reader's line\n",
       kFourPoints, "d.dat", "the next reader's line\n"},
  };
  keep_own_descriptors_from_runs();
  if (IsSkipped()) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.data_file.empty()) write_file(dir / "d.dat", c.data_file);
    const Finished f = run_through_pipe(
        dir.path(), "ulimit -n 5 || exit 77; \"$0\"; s=$?; cat; exit $s", c.input);
    if (exited_with(f.wait_status, 77)) GTEST_SKIP() << "the shell cannot limit descriptors";
    EXPECT_TRUE(exited_with(f.wait_status, 0)) << "wait status " << f.wait_status << ": " << f.err;
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(read_file(dir / "r.rep"), four_points_report(c.infile, "r.rep"));
    EXPECT_EQ(f.out, c.rest);
  }
}

// Four descriptors leave room for no private pipe; a data file and a report need one more than
// that, and the open of the report fails (30) with the system's text.
TEST(DescriptorLimit, TooFewForBothFilesIs30) {
  keep_own_descriptors_from_runs();
  if (IsSkipped()) return;
  TempDir dir;
  write_file(dir / "d.dat", kFourPoints);
  const Finished f =
      run_through_pipe(dir.path(), "ulimit -n 4 || exit 77; exec \"$0\"", "1 2 10 d.dat r.rep\n");
  if (exited_with(f.wait_status, 77)) GTEST_SKIP() << "the shell cannot limit descriptors";
  EXPECT_TRUE(exited_with(f.wait_status, 30)) << "wait status " << f.wait_status;
  EXPECT_EQ(first_line(f.err), "forrtl: " + std::string(std::strerror(EMFILE)) + "\r\n");
  EXPECT_EQ(lines_of(f.err).at(1),
            "forrtl: severe (30): open failure, unit 2, file " + (dir / "r.rep") + "\r\n");
}


// ---- Memory

// Records 1 to 5 and *A3 worked by hand.
std::string header_and_m(long long n, long long k, const std::string& infile,
                         const std::string& outfile, int m) {
  return header(n, k, 10, infile, outfile) + lines({" *A3, m=" + field(m)});
}

const std::string kNoMemory = "forrtl: severe (41): insufficient virtual memory\r\n";

std::string no_buffer_memory(const std::string& file) {
  return "forrtl: severe (98): cannot allocate memory for the file buffer - out of memory, unit 1, "
         "file " + file + "\r\n";
}

// A run that meets a memory limit, and what it must leave.
struct MemoryCase {
  const char* name;
  uint64_t limit;          // bytes the control group allows
  std::string parameters;
  std::string data;        // in.dat, when the parameters name it
  int status;
  std::string err_first;   // the first line of standard error, "" for none
  std::string report;      // the whole report
};

// The cases of the fake control groups. The groups show a use of 0 that never changes, so the
// storage is refused only when one growth alone would pass the limit: the point storage's first
// mapping (a huge page, 2 MiB) under 1 MiB, a doubling of the record buffer past 16 MiB under
// 16 MiB, the per-cluster arrays of 20 million clusters under 64 MiB.
std::vector<MemoryCase> fake_group_cases() {
  const std::string six_points = "1 2\n2 3\n3 4\n10 1\n11 2\n12 3\n";
  return {
      {"points, under 1 MiB", uint64_t{1} << 20, "100000000 2 10 in.dat out.rep\n",
       "100000000*1.5\n100000000*2.5\n", 41, kNoMemory,
       header(100000000, 2, 10, "in.dat", "out.rep")},
      {"an endless line, under 16 MiB", uint64_t{16} << 20, "1 2 10 '/dev/zero' out.rep\n", "",
       98, no_buffer_memory("/dev/zero"), header(1, 2, 10, "/dev/zero", "out.rep")},
      {"20 million clusters, under 64 MiB", uint64_t{64} << 20, "2 20000000 10 in.dat out.rep\n",
       six_points, 41, kNoMemory, header_and_m(2, 20000000, "in.dat", "out.rep", 6)},
      {"a small run, under 64 MiB", uint64_t{64} << 20, "1 2 10 in.dat out.rep\n", kFourPoints, 0,
       "", four_points_report("in.dat", "out.rep")},
  };
}

void expect_memory_case(const MemoryCase& c, const Finished& f, const std::string& report) {
  EXPECT_TRUE(exited_with(f.wait_status, c.status)) << "wait status " << f.wait_status << ": "
                                                    << f.err.substr(0, 200);
  if (c.err_first.empty()) {
    EXPECT_EQ(f.err, "");
  } else {
    EXPECT_EQ(first_line(f.err), c.err_first);
    EXPECT_EQ(lines_of(f.err).at(1), listing_header_line());
  }
  EXPECT_EQ(report, c.report);
}

// The lines of /proc/self/cgroup: the control groups a child of this process starts in.
std::vector<std::string> own_groups() {
  std::vector<std::string> groups;
  std::istringstream in(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) groups.push_back(line);
  return groups;
}

// The path of this process's group in the cgroup v2 hierarchy, or in cgroup v1's memory
// hierarchy; "" when /proc/self/cgroup shows none.
std::string own_group(bool unified) {
  for (const std::string& line : own_groups()) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool is_unified = line.compare(0, first, "0") == 0 && controllers.empty();
    const bool is_memory = ("," + controllers + ",").find(",memory,") != std::string::npos;
    if (unified ? is_unified : is_memory) return line.substr(second + 1);
  }
  return "";
}

// The shell command that shows the program a tree of its own over /sys/fs/cgroup ($1) in a
// mount namespace of its own, then runs `then` ("$0" is the program).
std::string in_a_tree_of_its_own(const std::string& tree, const std::string& then) {
  return "exec unshare -m /bin/sh -c 'mount --bind \"$1\" /sys/fs/cgroup && " + then +
         "' \"$0\" " + tree;
}

// Why this process cannot show a run a tree of its own over /sys/fs/cgroup (no unshare, no
// mount namespace without root); "" when it can.
std::string no_tree_of_its_own() {
  TempDir dir;
  TempDir tree;
  const Finished f = run_through_pipe(
      dir.path(), in_a_tree_of_its_own(tree.path(), "test -d /sys/fs/cgroup"), "");
  if (exited_with(f.wait_status, 0)) return "";
  return "no mount namespace here (needs root and unshare): " + f.err;
}

// The program sees a tree of its own over /sys/fs/cgroup, in a mount namespace of its own, where
// its own control group (as /proc/self/cgroup names it) has the case's limit: in cgroup v2
// (memory.max) or in cgroup v1's memory hierarchy (memory.limit_in_bytes), a test for each.
// Physical memory and the address space stay the machine's. A hierarchy that /proc/self/cgroup
// does not name, or a machine without mount namespaces, skips its test before any run; every
// run made counts.
class OwnControlGroup : public ::testing::TestWithParam<bool> {};

TEST_P(OwnControlGroup, LimitEndsTheRunWithAMessage) {
  const bool unified = GetParam();
  const std::string group = own_group(unified);
  if (group.empty()) GTEST_SKIP() << "/proc/self/cgroup names no such group";
  const std::string reason = no_tree_of_its_own();
  if (!reason.empty()) GTEST_SKIP() << reason;
  for (const MemoryCase& c : fake_group_cases()) {
    SCOPED_TRACE("group " + group + ": " + c.name);
    TempDir dir;
    TempDir fake;
    const std::string group_dir =
        fake.path() + (unified ? "" : "/memory") + (group == "/" ? "" : group);
    std::filesystem::create_directories(group_dir);
    if (unified) {
      write_file(group_dir + "/memory.max", std::to_string(c.limit) + "\n");
      write_file(group_dir + "/memory.current", "0\n");
    } else {
      write_file(group_dir + "/memory.limit_in_bytes", std::to_string(c.limit) + "\n");
      write_file(group_dir + "/memory.usage_in_bytes", "0\n");
    }
    if (!c.data.empty()) write_file(dir / "in.dat", c.data);
    const Finished f =
        run_through_pipe(dir.path(), in_a_tree_of_its_own(fake.path(), "exec \"$0\""),
                         c.parameters);
    expect_memory_case(c, f, read_file(dir / "out.rep"));
    // The machine has more memory than the group: storage the run took past the limit would
    // not end the run, only show here, in the largest resident set of the runs so far.
    struct rusage usage {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LE(static_cast<uint64_t>(usage.ru_maxrss) * 1024, 2 * c.limit + (uint64_t{192} << 20))
        << "the run took more storage than its group allows";
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryLimit, OwnControlGroup, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "CgroupV2" : "CgroupV1");
                         });

// ---- The address-space limit, which any process can set for its child.

// An endless line under an address space of 256 MiB: the record buffer cannot grow past it, and
// the run ends with message 98 and the records before the points, on every machine (no control
// group or mount namespace needed). (The sanitizers reserve terabytes of address space at start: under
// them no limit lets the program start.)
TEST(MemoryLimit, AddressSpaceLimitEndsAnEndlessLineWith98) {
#if defined(AS136_SANITIZE) || defined(AS136_TSAN)
  GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
#endif
  TempDir dir;
  const ProgramResult r = run_program(kProgram, dir.path(), "1 2 10 '/dev/zero' out.rep\n",
                                      {.address_space = rlim_t{256} << 20});
  EXPECT_TRUE(r.exited && r.status == 98) << (r.exited ? "status " : "signal ") << r.status
                                          << ": " << r.err.substr(0, 200);
  EXPECT_EQ(first_line(r.err), no_buffer_memory("/dev/zero"));
  EXPECT_EQ(lines_of(r.err).at(1), listing_header_line());
  EXPECT_EQ(read_file(dir / "out.rep"), header(1, 2, 10, "/dev/zero", "out.rep"));
}

// ---- A real control group (cgroup v2), where the machine lets this test make one.

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo; "" if it is not.
std::string unified_mount() {
  std::istringstream in(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 8, "cgroup2 ") == 0 && root == "/") {
      return mount_point;
    }
  }
  return "";
}

// A group of its own below this process's, with a memory limit; skips the test (returns "")
// where the machine does not allow it.
class RealGroup {
 public:
  RealGroup() {
    const std::string mount = unified_mount();
    const std::string own = own_group(true);
    if (mount.empty() || own.empty()) {
      reason_ = "no cgroup v2 hierarchy here";
      return;
    }
    parent_ = mount + (own == "/" ? "" : own);
    const std::string controllers = read_file(parent_ + "/cgroup.controllers");
    if (controllers.find("memory") == std::string::npos) {
      reason_ = "the cgroup v2 group " + parent_ + " has no memory controller to give";
      return;
    }
    if (read_file(parent_ + "/cgroup.subtree_control").find("memory") == std::string::npos) {
      const std::string failed = write_control(parent_ + "/cgroup.subtree_control", "+memory");
      if (!failed.empty()) {
        reason_ = "cannot give the memory controller to a group below " + parent_ + ": " + failed;
        return;
      }
      enabled_ = true;
    }
    path_ = parent_ + "/as136_test_" + std::to_string(::getpid());
    if (::mkdir(path_.c_str(), 0755) != 0) {
      reason_ = "cannot make a group below " + parent_ + ": " + std::strerror(errno);
      path_.clear();
    }
  }
  ~RealGroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
    if (enabled_) write_control(parent_ + "/cgroup.subtree_control", "-memory");
  }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string parent_;
  std::string path_;
  std::string reason_;
  bool enabled_ = false;
};

// The runs the limit of a real group would otherwise have the kernel kill: 800 MB of points, and
// an endless line, under 256 MiB without swap. Each ends with its message and the records before.
TEST(MemoryLimit, RealControlGroup) {
  const RealGroup group;
  if (group.path().empty()) GTEST_SKIP() << group.reason();
  ASSERT_EQ(write_control(group.path() + "/memory.max", std::to_string(256 << 20)), "");
  write_control(group.path() + "/memory.swap.max", "0");  // absent without swap accounting
  const MemoryCase cases[] = {
      {"800 MB of points", 0, "100000000 2 10 in.dat out.rep\n",
       "100000000*1.5\n100000000*2.5\n", 41, kNoMemory,
       header(100000000, 2, 10, "in.dat", "out.rep")},
      {"an endless line", 0, "1 2 10 '/dev/zero' out.rep\n", "", 98,
       no_buffer_memory("/dev/zero"), header(1, 2, 10, "/dev/zero", "out.rep")},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.data.empty()) write_file(dir / "in.dat", c.data);
    const Finished f = run_through_pipe(
        dir.path(), "echo $$ > '" + group.path() + "/cgroup.procs' || exit 77; exec \"$0\"",
        c.parameters);
    ASSERT_FALSE(exited_with(f.wait_status, 77)) << "cannot enter the group: " << f.err;
    expect_memory_case(c, f, read_file(dir / "out.rep"));
  }
}

}  // namespace
}  // namespace as136::testing
