/*
 * Runs a program under test with its standard streams tied to files of one directory, and collects
 * how it ended. The constructor empties .stdout and .stderr and starts the child; wait reads both
 * back once the child has ended, so that they are complete. run_program takes the same path, with
 * its input in .stdin instead of a pipe.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace as136::testing {

namespace {

int create(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace

ProgramChild::ProgramChild(const std::string& program, const std::string& dir, int input,
                           const RunOptions& options)
    : dir_(dir) {
  int in[2] = {-1, -1};
  if (input < 0) {
    // Both ends are close-on-exec: a child that kept the write end open would never see the end of
    // its own input.
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    input = in[0];
    stdin_ = in[1];
  }
  const int out = create(dir + "/.stdout");
  const int err = create(dir + "/.stderr");
  // Files the unprivileged user may write to.
  ::fchmod(out, 0666);
  ::fchmod(err, 0666);
  process_ = std::make_unique<Process>(Launch{.program = program,
                                              .directory = dir,
                                              .input = input,
                                              .output = out,
                                              .error = err,
                                              .unprivileged = options.unprivileged,
                                              .address_space = options.address_space,
                                              .one_processor = options.one_processor});
  ::close(out);
  ::close(err);
  // Still -1 when the caller passed a descriptor, which stays the caller's to close.
  if (in[0] >= 0) ::close(in[0]);
}

ProgramChild::~ProgramChild() {
  if (stdin_ >= 0) ::close(stdin_);
}

void ProgramChild::send(const std::string& bytes) {
  if (::write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
}

void ProgramChild::close_stdin() {
  ::close(stdin_);
  // Keeps wait and the destructor from closing a number that may by then belong to another file.
  stdin_ = -1;
}

ProgramResult ProgramChild::wait(bool close_input) {
  if (close_input && stdin_ >= 0) close_stdin();
  const int status = process_->wait();
  ProgramResult r;
  r.exited = WIFEXITED(status);
  // Exit status 2 and death by SIGINT both give 2 here; exited tells them apart.
  r.status = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  r.out = read_file(dir_ + "/.stdout");
  r.err = read_file(dir_ + "/.stderr");
  return r;
}

ProgramResult run_program(const std::string& program, const std::string& dir,
                          const std::string& input, const RunOptions& options) {
  const std::string in_path = dir + "/.stdin";
  write_file(in_path, input);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  ProgramChild child(program, dir, in, options);
  ::close(in);
  return child.wait();
}

}  // namespace as136::testing
