// A test-only program that starts up as the run does and then fails on purpose, so that the
// whole-process tests can watch each ending of a run from outside: fault_probe CASE [ARG].
//
//   null        reads through a null pointer                      157
//   stack       recurses until the stack is exhausted              170
//   bus         reads a mapping past the end of its (empty) file   167
//   ud2         executes an undefined instruction                  168
//   privileged  SIGILL with ILL_PRVOPC, sent to itself             166
//   overflow    SIGFPE with FPE_INTOVF, sent to itself             165
//   divide      divides an integer by zero                         164
//   other       SIGFPE with FPE_FLTDIV, sent to itself             172
//   records F   writes whole records to file F (unit 2) until a console event ends it
//   pipe        writes records to standard output (unit 2) until a write fails
//   read        says "ready" on standard output, then waits to read standard input
//
// The faulting routines have external names so that the listing can name them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/end_of_run.h"
#include "runtime/start_up.h"
#include "textio/unit.h"

// Bytes of one record written by "records". A process that ends during a write to a file loses
// the rest of the write only at the kernel's chunk boundaries, a few MiB apart: records this
// long make a record cut short by the end of the run show.
constexpr size_t kProbeRecordLength = 8 << 20;
// The stack the "stack" case exhausts: small enough to be quick, and finite even where the
// shell leaves the stack size unlimited.
constexpr rlim_t kProbeStackLimit = 8 << 20;

// The sanitizers would report these faults themselves before the processor could.
__attribute__((noinline, no_sanitize("undefined"))) int dereference_null() {
  int* volatile pointer = nullptr;
  return *pointer;
}

__attribute__((noinline, no_sanitize("undefined"))) int divide_by_zero() {
  volatile int dividend = 1;
  volatile int divisor = 0;
  return dividend / divisor;
}

__attribute__((noinline)) int recurse(int depth) {
  if (depth == std::numeric_limits<int>::max()) return 0;  // never: the stack runs out first
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[sizeof frame - 1] = frame[0];
  return recurse(depth + 1) + frame[sizeof frame - 1];
}

__attribute__((noinline)) int read_past_end_of_file() {
  char path[] = "/tmp/fault_probe_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  unlink(path);
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return 1;
  return *static_cast<volatile char*>(page);
}

__attribute__((noinline)) void execute_undefined_instruction() { __builtin_trap(); }

// Sends this very thread `signal` with `code`, as the processor would raise it.
__attribute__((noinline)) void raise_with_code(int signal, int code) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = signal;
  info.si_code = code;
  syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), signal, &info);
}

[[noreturn]] void write_records_until_ended(as136::textio::Unit& u) {
  std::string record(kProbeRecordLength, 'x');
  record[kProbeRecordLength - 2] = '\r';
  record[kProbeRecordLength - 1] = '\n';
  for (unsigned number = 0;; ++number) {
    char head[32];
    const int length = std::snprintf(head, sizeof head, "record %08u ", number);
    record.replace(0, static_cast<size_t>(length), head);
    if (const auto failure = as136::textio::emit_record(u, record.data(), record.size());
        failure != as136::textio::kNoFailure) {
      as136::runtime::report_io_failure(failure, u);
    }
  }
}

// Unit 2, as the run numbers its report.
as136::textio::Unit& connect_unit(int fd, std::string_view name, as136::textio::StreamKind stream) {
  as136::textio::Unit& u = as136::textio::unit(2);
  u = as136::textio::Unit(2, std::string(name), fd, stream, 1024);
  return u;
}

int main(int argc, char** argv) {
  const std::string_view which = argc > 1 ? argv[1] : "";
  if (which == "stack") {
    rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur > kProbeStackLimit) {
      limit.rlim_cur = kProbeStackLimit;
      setrlimit(RLIMIT_STACK, &limit);
    }
  }
  as136::runtime::start_up();

  if (which == "null") return dereference_null();
  if (which == "stack") return recurse(0);
  if (which == "bus") return read_past_end_of_file();
  if (which == "ud2") execute_undefined_instruction();
  if (which == "privileged") raise_with_code(SIGILL, ILL_PRVOPC);
  if (which == "overflow") raise_with_code(SIGFPE, FPE_INTOVF);
  if (which == "divide") return divide_by_zero();
  if (which == "other") raise_with_code(SIGFPE, FPE_FLTDIV);
  if (which == "records" && argc > 2) {
    const int fd = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 3;
    write_records_until_ended(connect_unit(fd, argv[2], as136::textio::StreamKind::kFile));
  }
  if (which == "pipe") {
    write_records_until_ended(
        connect_unit(STDOUT_FILENO, "CONOUT$", as136::textio::StreamKind::kStandardOutput));
  }
  if (which == "read") {
    if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 3;
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  return 3;  // the case did not end the process as it should have
}
