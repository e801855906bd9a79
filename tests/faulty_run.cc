// A test-only build of the whole run in which the system calls can fail on purpose. It starts up
// and runs as as136 does, after wrapping every entry of the program's system-call table
// (port/system_calls.h); the shipped program has no such code. Two environment settings steer
// the wrappers:
//
//   AS136_CALL_LOG=PATH    one line per call is appended to PATH: the call's kind, then the
//                          descriptor (the one returned, for open; the read end, for pipe2; -1
//                          for calls on no descriptor), then what tells the call apart:
//                            open, stat, read_system_file  the path
//                            lseek      "cur" or "set" by how the offset is given
//                            pipe2      the write end
//                            fcntl      the command: "getfd", "setpipe", "getpipe"
//                            mmap       "stack" for a stack, "anonymous" for other storage
//                            getrlimit  the limit: "as", "stack"
//   AS136_FAULT=KIND N F   the Nth call of KIND (counted from 1) fails with fault F:
//                            an errno name (EINTR, EIO, ENOSPC, EPIPE, ENOMEM, ENOENT): the call
//                              returns its failure (-1, MAP_FAILED, nullptr) with that errno
//                              without doing anything, except close, which still closes the
//                              descriptor as Linux does whatever it reports;
//                            short: a read moves one byte, a write half of its bytes (at least 1);
//                            half-then-ENOSPC: a write moves half of its bytes, and the next
//                              write fails with ENOSPC, as on a file system that fills up.
//
// KIND is the name of an entry of the table: open, close, fstat, stat, flock, read, tee, pread,
// write, lseek, ftruncate, poll, pipe2, fcntl, mmap, mremap, madvise, munmap, getrlimit, sysinfo,
// getcwd, read_system_file.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/run_driver.h"
#include "runtime/start_up.h"
#include "port/system_calls.h"

namespace {

using as136::port::SystemCalls;

const SystemCalls& real() { return as136::port::real_system_calls(); }

enum class Fault { kNone, kErrno, kShort, kHalfThenNoSpace };

struct Plan {
  std::string kind;
  long call = 0;  // which call of `kind` fails, from 1
  Fault fault = Fault::kNone;
  int error = 0;
};

Plan g_plan;
int g_log = -1;
std::atomic<bool> g_no_space_next_write{false};

constexpr std::string_view kKinds[] = {
    "open",   "close",  "fstat",   "stat",      "flock",   "read",   "tee",
    "pread",  "write",  "lseek",   "ftruncate", "poll",    "pipe2",  "fcntl",
    "mmap",   "mremap", "madvise", "munmap",    "getrlimit", "sysinfo", "getcwd",
    "read_system_file"};
std::atomic<long> g_counts[std::size(kKinds)];

int errno_named(std::string_view name) {
  if (name == "EINTR") return EINTR;
  if (name == "EIO") return EIO;
  if (name == "ENOSPC") return ENOSPC;
  if (name == "EPIPE") return EPIPE;
  if (name == "ENOMEM") return ENOMEM;
  if (name == "ENOENT") return ENOENT;
  return 0;
}

// Leaves errno as it was: the wrappers log after the call they wrap.
void log_call(std::string_view kind, long fd, std::string_view detail = {}) {
  if (g_log < 0) return;
  const int saved = errno;
  std::string line(kind);
  line += ' ';
  line += std::to_string(fd);
  if (!detail.empty()) {
    line += ' ';
    line += detail;
  }
  line += '\n';
  if (::write(g_log, line.data(), line.size()) < 0) std::abort();
  errno = saved;
}

// Counts a call of `kind` and tells whether it is the one to fail.
bool strikes(std::string_view kind) {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == kind) return ++g_counts[i] == g_plan.call && g_plan.kind == kind;
  }
  return false;
}

// The injected failure of a call that did nothing: -1 with the planned errno.
long fail_with_plan() {
  errno = g_plan.error;
  return -1;
}

// Wrappers for the calls whose only faults are failures with an errno: `failed` is what the call
// returns when it fails.
template <typename Result, typename... Args>
Result plain(std::string_view kind, Result failed, std::string_view detail,
             Result (*call)(Args...), long fd, Args... args) {
  if (strikes(kind) && g_plan.fault == Fault::kErrno) {
    log_call(kind, fd, detail);
    errno = g_plan.error;
    return failed;
  }
  const Result result = call(args...);
  log_call(kind, fd, detail);
  return result;
}

std::string_view fcntl_command(int command) {
  switch (command) {
    case F_GETFD:
      return "getfd";
    case F_SETPIPE_SZ:
      return "setpipe";
    case F_GETPIPE_SZ:
      return "getpipe";
  }
  return "other";
}

std::string_view limit_name(int resource) {
  switch (resource) {
    case RLIMIT_AS:
      return "as";
    case RLIMIT_STACK:
      return "stack";
  }
  return "other";
}

ssize_t faulty_read_common(std::string_view kind, int fd, void* into, size_t count, off_t offset) {
  const bool pread = kind == "pread";
  auto move = [&](size_t n) {
    return pread ? real().pread(fd, into, n, offset) : real().read(fd, into, n);
  };
  log_call(kind, fd);
  if (strikes(kind)) {
    if (g_plan.fault == Fault::kErrno) return fail_with_plan();
    if (g_plan.fault == Fault::kShort) return move(1);
  }
  return move(count);
}

const SystemCalls kFaultyCalls = {
    .open = [](const char* path, int flags, mode_t mode) -> int {
      const bool struck = strikes("open") && g_plan.fault == Fault::kErrno;
      const int fd = struck ? static_cast<int>(fail_with_plan()) : real().open(path, flags, mode);
      log_call("open", fd, path);
      return fd;
    },
    .close = [](int fd) -> int {
      const bool struck = strikes("close") && g_plan.fault == Fault::kErrno;
      const int result = real().close(fd);
      log_call("close", fd);
      return struck ? static_cast<int>(fail_with_plan()) : result;
    },
    .fstat = [](int fd, struct stat* status) {
      return plain("fstat", -1, {}, real().fstat, fd, fd, status);
    },
    .stat = [](const char* path, struct stat* status) -> int {
      const bool struck = strikes("stat") && g_plan.fault == Fault::kErrno;
      const int result = struck ? static_cast<int>(fail_with_plan()) : real().stat(path, status);
      log_call("stat", -1, path);
      return result;
    },
    .flock = [](int fd, int operation) {
      return plain("flock", -1, {}, real().flock, fd, fd, operation);
    },
    .read = [](int fd, void* into, size_t count) {
      return faulty_read_common("read", fd, into, count, -1);
    },
    .tee = [](int from, int to, size_t count, unsigned int flags) -> ssize_t {
      log_call("tee", from);
      if (strikes("tee")) {
        if (g_plan.fault == Fault::kErrno) return fail_with_plan();
        if (g_plan.fault == Fault::kShort) return real().tee(from, to, 1, flags);
      }
      return real().tee(from, to, count, flags);
    },
    .pread = [](int fd, void* into, size_t count, off_t offset) {
      return faulty_read_common("pread", fd, into, count, offset);
    },
    .write = [](int fd, const void* bytes, size_t count) -> ssize_t {
      log_call("write", fd);
      const bool struck = strikes("write");
      if (g_no_space_next_write.exchange(false)) {
        errno = ENOSPC;
        return -1;
      }
      if (struck) {
        switch (g_plan.fault) {
          case Fault::kErrno:
            return fail_with_plan();
          case Fault::kHalfThenNoSpace:
            g_no_space_next_write = true;
            [[fallthrough]];
          case Fault::kShort:
            return real().write(fd, bytes, count > 1 ? count / 2 : count);
          case Fault::kNone:
            break;
        }
      }
      return real().write(fd, bytes, count);
    },
    .lseek = [](int fd, off_t offset, int whence) -> off_t {
      log_call("lseek", fd, whence == SEEK_CUR ? "cur" : "set");
      if (strikes("lseek") && g_plan.fault == Fault::kErrno) return fail_with_plan();
      return real().lseek(fd, offset, whence);
    },
    .ftruncate = [](int fd, off_t length) {
      return plain("ftruncate", -1, {}, real().ftruncate, fd, fd, length);
    },
    .poll = [](struct pollfd* fds, nfds_t count, int timeout) {
      return plain("poll", -1, {}, real().poll, count > 0 ? fds[0].fd : -1, fds, count, timeout);
    },
    .pipe2 = [](int ends[2], int flags) -> int {
      const bool struck = strikes("pipe2") && g_plan.fault == Fault::kErrno;
      const int result = struck ? static_cast<int>(fail_with_plan()) : real().pipe2(ends, flags);
      if (result == 0) {
        log_call("pipe2", ends[0], std::to_string(ends[1]));
      } else {
        log_call("pipe2", -1);
      }
      return result;
    },
    .fcntl = [](int fd, int command, int argument) {
      return plain("fcntl", -1, fcntl_command(command), real().fcntl, fd, fd, command, argument);
    },
    .mmap = [](void* address, size_t length, int protection, int flags, int fd, off_t offset) {
      const std::string_view what =
          fd >= 0 ? "file" : (flags & MAP_STACK) != 0 ? "stack" : "anonymous";
      return plain("mmap", MAP_FAILED, what, real().mmap, fd, address, length, protection, flags,
                   fd, offset);
    },
    .mremap = [](void* address, size_t old_length, size_t new_length, int flags) {
      return plain("mremap", MAP_FAILED, {}, real().mremap, -1, address, old_length, new_length,
                   flags);
    },
    .madvise = [](void* address, size_t length, int advice) {
      return plain("madvise", -1, {}, real().madvise, -1, address, length, advice);
    },
    .munmap = [](void* address, size_t length) {
      return plain("munmap", -1, {}, real().munmap, -1, address, length);
    },
    .getrlimit = [](int resource, struct rlimit* limit) {
      return plain("getrlimit", -1, limit_name(resource), real().getrlimit, -1, resource, limit);
    },
    .sysinfo = [](struct sysinfo* info) { return plain("sysinfo", -1, {}, real().sysinfo, -1, info); },
    .getcwd = [](char* into, size_t size) {
      return plain("getcwd", static_cast<char*>(nullptr), {}, real().getcwd, -1, into, size);
    },
    .read_system_file = [](const char* path, std::string& content) -> int {
      const bool struck = strikes("read_system_file") && g_plan.fault == Fault::kErrno;
      content.clear();
      const int result =
          struck ? static_cast<int>(fail_with_plan()) : real().read_system_file(path, content);
      log_call("read_system_file", -1, path);
      return result;
    },
};

Plan plan_from(const char* text) {
  Plan plan;
  if (text == nullptr) return plan;
  char kind[32] = {}, fault[32] = {};
  long call = 0;
  if (std::sscanf(text, "%31s %ld %31s", kind, &call, fault) != 3) std::exit(125);
  plan.kind = kind;
  plan.call = call;
  const std::string_view f = fault;
  if (f == "short") {
    plan.fault = Fault::kShort;
  } else if (f == "half-then-ENOSPC") {
    plan.fault = Fault::kHalfThenNoSpace;
  } else if ((plan.error = errno_named(f)) != 0) {
    plan.fault = Fault::kErrno;
  } else {
    std::exit(125);
  }
  return plan;
}

}  // namespace

int main() {
  g_plan = plan_from(std::getenv("AS136_FAULT"));
  if (const char* log = std::getenv("AS136_CALL_LOG")) {
    g_log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_log < 0) return 125;
  }
  as136::port::system_calls() = kFaultyCalls;
  as136::runtime::start_up();
  as136::run_driver();
}
