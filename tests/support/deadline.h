// Child processes of whole-program tests that must end within a deadline: started in a
// directory with given standard input and extra environment, waited for at most a few seconds.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/program_runner.h"

namespace as136::testing {

// How long any one child may take before it is killed and its test fails.
inline constexpr int kChildSeconds = 60;

// Starts `program` in `dir` with `in` as standard input (closed here afterwards), standard
// output and error going to files of `dir` (see result_of), the console signals at their default
// actions and unblocked, and `environment` added to the test's own.
inline pid_t start_in(const std::string& program, const std::string& dir, int in,
                      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    for (const int s : {SIGINT, SIGQUIT, SIGHUP}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    exec_in(program, dir, in);
  }
  ::close(in);
  return pid;
}

// Waits for `pid`, killing it after kChildSeconds. Returns the wait status, or -1 when the child
// had to be killed.
inline int wait_with_deadline(pid_t pid) {
  timespec pause = {0, 100 * 1000};
  const time_t deadline = ::time(nullptr) + kChildSeconds;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (::time(nullptr) > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::nanosleep(&pause, nullptr);
    pause.tv_nsec = std::min(pause.tv_nsec * 2, 10L * 1000 * 1000);
  }
}

// A file descriptor from which a child reads `bytes` and then the end of its input.
inline int input_holding(const std::string& dir, const std::string& bytes) {
  static int serial = 0;
  const std::string path = dir + "/.stdin" + std::to_string(serial++);
  write_file(path, bytes);
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The first `count` lines of `text`, each with its line feed.
inline std::string first_lines(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t i = 0; i < count && end < text.size(); ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

}  // namespace as136::testing
