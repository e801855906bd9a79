// The program run as a child process for whole-program tests: in a given directory, with given
// bytes or a pipe as its standard input, standard output and standard error caught in files of
// that directory.
#pragma once

#include <sys/wait.h>

#include <memory>
#include <string>

#include "tests/support/support.h"

namespace as136::testing {

struct ProgramResult {
  bool exited = false;  // ended by exit rather than by a signal
  int status = -1;      // exit status, or the signal number when !exited
  std::string out;
  std::string err;
};

struct RunOptions {
  // Run as the unprivileged user (see Launch) when the test runs as root, for whom permission
  // bits refuse nothing. The program and the directory must then be open to that user.
  bool unprivileged = false;
  rlim_t address_space = 0;  // limit of the child's address space in bytes, 0 for none
  bool one_processor = false;  // see Launch
};

// A program started in `dir`, its standard output and error going to files there, its standard
// input on `input` (an open descriptor, or -1 for a pipe that the caller holds).
class ProgramChild {
 public:
  ProgramChild(const std::string& program, const std::string& dir, int input = -1,
               const RunOptions& options = {});
  ~ProgramChild();

  pid_t pid() const { return process_->pid(); }
  void send(const std::string& bytes);
  void close_stdin();
  // Waits until the child has `sig` blocked (see signal_blocked_in); false after five seconds.
  bool wait_until_blocked(int sig) const { return signal_blocked_in(pid(), sig); }
  // Waits for the child to end, within the deadline; with `close_input`, its standard input is
  // closed first.
  ProgramResult wait(bool close_input = true);

 private:
  std::string dir_;
  int stdin_ = -1;
  std::unique_ptr<Process> process_;
};

// Runs `program` in `dir` with standard input read from a regular file holding `input`.
ProgramResult run_program(const std::string& program, const std::string& dir,
                          const std::string& input, const RunOptions& options = {});

}  // namespace as136::testing
