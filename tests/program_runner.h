// Runs a program as a child process for whole-program tests: in a given directory, with given
// bytes or a pipe as its standard input, capturing standard output and standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace as136::testing {

struct ProgramResult {
  bool exited = false;  // ended by exit rather than by a signal
  int status = -1;      // exit status, or the signal number when !exited
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A fresh temporary directory, removed with its files when the object goes.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/as136-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// In a forked child: standard input from `in`, standard output and error into files of `dir`,
// then `program` started in `dir`. Does not return.
[[noreturn]] inline void exec_in(const std::string& program, const std::string& dir, int in) {
  const int out = ::open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open((dir + "/.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // The console signals start from their default actions whatever the test runner set: the
  // program leaves a signal ignored at its start ignored.
  for (const int s : {SIGINT, SIGQUIT, SIGHUP}) ::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// How a child ended, with what it wrote.
inline ProgramResult result_of(int wait_status, const std::string& dir) {
  ProgramResult r;
  r.exited = WIFEXITED(wait_status);
  r.status = r.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
  r.out = read_file(dir + "/.stdout");
  r.err = read_file(dir + "/.stderr");
  return r;
}

// Waits until the main thread of process `pid` has the signal `sig` blocked, which the program
// does before it starts its console-event thread. Returns false after about five seconds.
inline bool signal_blocked_in(pid_t pid, int sig) {
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (int tries = 0; tries < 500; ++tries) {
    std::istringstream status(read_file(status_path));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) {
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (mask & (1ULL << (sig - 1))) return true;
      }
    }
    ::usleep(10000);
  }
  return false;
}

// A child process started with its standard input on a pipe that the test holds.
class Child {
 public:
  // Starts `program` in `dir`; standard output and error go to files in `dir`.
  Child(const std::string& program, const std::string& dir) : dir_(dir) {
    int in[2];
    if (::pipe(in) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(in[1]);
      exec_in(program, dir, in[0]);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void send(const std::string& bytes) {
    if (::write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }

  // Waits until the child has `sig` blocked (see signal_blocked_in); false after five seconds.
  bool wait_until_blocked(int sig) const { return signal_blocked_in(pid_, sig); }

  // Waits for the child to end; with `close_input`, its standard input is closed first.
  ProgramResult wait(bool close_input = true) {
    if (close_input && stdin_ >= 0) close_stdin();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return result_of(status, dir_);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool waited_ = false;
};

struct RunOptions {
  // Run as an unprivileged user (uid and gid 65534) when the test runs as root, for whom
  // permission bits refuse nothing. The directory must then be open to that user.
  bool unprivileged = false;
  // Limit of the child's address space in bytes, 0 for none.
  rlim_t address_space = 0;
};

// Runs `program` in `dir` with standard input read from a regular file holding `input`.
inline ProgramResult run_program(const std::string& program, const std::string& dir,
                                 const std::string& input, const RunOptions& options = {}) {
  const std::string in_path = dir + "/.stdin";
  write_file(in_path, input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.address_space != 0) {
      const struct rlimit limit = {options.address_space, options.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    if (options.unprivileged && ::geteuid() == 0) {
      const gid_t nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(126);
      }
    }
    exec_in(program, dir, ::open(in_path.c_str(), O_RDONLY));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result_of(status, dir);
}

}  // namespace as136::testing
