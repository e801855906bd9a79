// Names that lead to a descriptor the run holds for itself. With standard input a pipe, the run
// looks into it through a private pipe of its own (two descriptors); /dev/fd/N, /proc/self/fd/N,
// /proc/<pid>/fd/N or a symbolic link to one of them reach that pipe by name. Connected, the data
// file would read the run's own look-ahead (and wait for ever) and the report would vanish into
// it (or block once the pipe is full). Such a name is refused with 47 before anything is read or
// written. With standard input a regular file there is no private pipe, and the same names reach
// whatever the descriptor is then: nothing (29), or the data file, which the report may not
// write (47).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/report_text.h"
#include "tests/support/support.h"

namespace as136::testing {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = AS136_PROGRAM;

// A run that waits for ever fails the case after this long, not the whole test.
constexpr std::chrono::seconds kRunDeadline{10};

std::string diagnostic_47(int unit, const std::string& name) {
  return "forrtl: severe (47): write to READONLY file, unit " + std::to_string(unit) +
         ", file " + name + "\r\n";
}

std::string diagnostic_29(int unit, const std::string& name) {
  return "forrtl: severe (29): file not found, unit " + std::to_string(unit) + ", file " + name +
         "\r\n";
}

struct Ended {
  int wait_status = -1;
  std::string err;
};

// A run in `dir` whose standard input is a pipe; `parameters` is sent once `choose` has been
// called with the run's process id and the descriptors of its private pipe (seen in /proc, the
// run waiting for its parameters meanwhile).
class PipedRun {
 public:
  explicit PipedRun(const std::string& dir) : dir_(dir) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    input_ = in[1];
    struct stat status {};
    ::fstat(input_, &status);
    input_link_ = "pipe:[" + std::to_string(status.st_ino) + "]";
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int err = ::open((dir + "/.stderr").c_str(), flags, 0644);
    process_ = std::make_unique<Process>(
        Launch{.program = kProgram, .directory = dir, .input = in[0], .error = err});
    ::close(in[0]);
    ::close(err);
  }
  ~PipedRun() {
    if (input_ >= 0) ::close(input_);
  }

  pid_t pid() const { return process_->pid(); }

  // The two descriptors of the run's private pipe, lower first; empty when they do not show
  // within five seconds. Until it has started the program the child is a copy of this process,
  // whose descriptors (a test runner's output pipe on 1 and 2) say nothing of the run's; the
  // private pipe is the one pipe both of whose ends the run holds.
  std::vector<int> private_pipe() const {
    const fs::path fds = "/proc/" + std::to_string(pid()) + "/fd";
    const fs::path exe = "/proc/" + std::to_string(pid()) + "/exe";
    std::error_code error;
    const fs::path this_program = fs::read_symlink("/proc/self/exe", error);
    for (int tries = 0; tries < 500; ++tries) {
      std::vector<int> found;
      std::vector<fs::path> targets;
      if (fs::read_symlink(exe, error) != this_program) {
        for (const auto& entry : fs::directory_iterator(fds, error)) {
          const fs::path target = fs::read_symlink(entry.path(), error);
          if (!error && target.string().starts_with("pipe:[") && target != input_link_) {
            found.push_back(std::stoi(entry.path().filename().string()));
            targets.push_back(target);
          }
        }
      }
      if (found.size() == 2 && targets[0] == targets[1]) {
        std::sort(found.begin(), found.end());
        return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  Ended finish(const std::string& parameters) {
    EXPECT_EQ(::write(input_, parameters.data(), parameters.size()),
              static_cast<ssize_t>(parameters.size()));
    ::close(input_);
    input_ = -1;
    Ended e;
    e.wait_status = process_->wait(kRunDeadline);
    e.err = read_file(dir_ + "/.stderr");
    return e;
  }

 private:
  std::string dir_;
  int input_ = -1;
  fs::path input_link_;
  std::unique_ptr<Process> process_;
};

// How a case names one of the private pipe's descriptors `fd` of the run `pid` in `dir`: the
// name the parameters give, and the name the diagnostic shows (made absolute).
struct Naming {
  const char* how;
  bool write_end;  // the pipe's second descriptor rather than its first
  std::string (*name)(const std::string& dir, pid_t pid, int fd);
};

const Naming kNamings[] = {
    {"/dev/fd, read end", false,
     [](const std::string&, pid_t, int fd) { return "/dev/fd/" + std::to_string(fd); }},
    {"/dev/fd, write end", true,
     [](const std::string&, pid_t, int fd) { return "/dev/fd/" + std::to_string(fd); }},
    {"/proc/self/fd", false,
     [](const std::string&, pid_t, int fd) { return "/proc/self/fd/" + std::to_string(fd); }},
    {"/proc/<pid>/fd", true,
     [](const std::string&, pid_t pid, int fd) {
       return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
     }},
    // A link of the directory, made once the pipe's number is known; named relative.
    {"a symbolic link", false,
     [](const std::string& dir, pid_t, int fd) {
       fs::create_symlink("/dev/fd/" + std::to_string(fd), dir + "/own");
       return std::string("own");
     }},
};

// Standard input a pipe: each name of the private pipe, as the data file and as the report, ends
// the run with 47 for that unit, at once, creating nothing.
TEST(OwnPipeByName, RefusedWith47BeforeAnyByte) {
  keep_own_descriptors_from_children();
  for (const Naming& naming : kNamings) {
    for (const bool as_report : {false, true}) {
      SCOPED_TRACE(std::string(naming.how) + (as_report ? " as the report" : " as the data file"));
      TempDir dir;
      // Enough points that a report written into the pipe would fill it.
      std::string points;
      for (int i = 0; i < 20000; ++i) points += std::to_string(i % 7) + "\n";
      write_file(dir / "d.dat", points);
      PipedRun run(dir.path());
      const std::vector<int> pipe = run.private_pipe();
      ASSERT_EQ(pipe.size(), 2u) << "the run's private pipe does not show in /proc";
      const std::string name = naming.name(dir.path(), run.pid(), pipe[naming.write_end ? 1 : 0]);
      const std::string shown = name.front() == '/' ? name : dir / name;
      const std::string parameters =
          as_report ? "1 2 10 d.dat '" + name + "'\n" : "1 2 10 '" + name + "' r.rep\n";
      const Ended e = run.finish(parameters);
      EXPECT_TRUE(exited_with(e.wait_status, 47)) << "wait status " << e.wait_status << ": "
                                                  << e.err.substr(0, 300);
      EXPECT_EQ(first_line(e.err), diagnostic_47(as_report ? 2 : 1, shown));
      EXPECT_FALSE(file_exists(dir / "r.rep")) << "the report was opened after the data file";
    }
  }
}

// Standard input a regular file: the run holds no private pipe. The data file, opened first,
// takes the lowest free descriptor (3); the report opened by /dev/fd/3 is that data file, which
// it may not write; any other of these names reaches nothing.
TEST(OwnPipeByName, StandardInputAFileHasNone) {
  keep_own_descriptors_from_children();
  struct Case {
    std::string parameters;
    int status;
    std::string err_first;
  };
  const Case cases[] = {
      {"1 2 10 '/dev/fd/3' r.rep\n", 29, diagnostic_29(1, "/dev/fd/3")},
      {"1 2 10 '/proc/self/fd/4' r.rep\n", 29, diagnostic_29(1, "/proc/self/fd/4")},
      {"1 2 10 d.dat '/dev/fd/3'\n", 47, diagnostic_47(2, "/dev/fd/3")},
      {"1 2 10 d.dat '/proc/self/fd/3'\n", 47, diagnostic_47(2, "/proc/self/fd/3")},
      {"1 2 10 d.dat '/dev/fd/4'\n", 29, diagnostic_29(2, "/dev/fd/4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    TempDir dir;
    write_file(dir / "d.dat", kFourPoints);
    const std::string in_path = dir / ".stdin";
    write_file(in_path, c.parameters);
    const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int err = ::open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           0644);
    Process run(Launch{.program = kProgram, .directory = dir.path(), .input = in, .error = err});
    ::close(in);
    ::close(err);
    const int status = run.wait(kRunDeadline);
    const std::string diagnostic = read_file(dir / ".stderr");
    EXPECT_TRUE(exited_with(status, c.status)) << "wait status " << status << ": " << diagnostic;
    EXPECT_EQ(first_line(diagnostic), c.err_first);
    EXPECT_EQ(read_file(dir / "d.dat"), kFourPoints);
  }
}

}  // namespace
}  // namespace as136::testing
