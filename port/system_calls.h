// The operating-system calls of the program, gathered in one table.
//
// Every call the program makes to the system for its files and streams, the private pipe it
// looks into standard input through, its memory mappings, its limits, its current directory and
// its reading of /proc and /sys goes through system_calls(), never straight to ::read and the
// rest. A test replaces an entry to make one call of a run fail with a chosen errno, or return
// short, or to show the run a file system of its own (a fake /proc), without pipes, threads or
// signals; the program itself never changes the table. Each entry behaves as the system call or
// C library routine of the same name (failures return -1, MAP_FAILED or nullptr and set errno);
// read_system_file is the port's own.
//
// Not in the table: signals, threads and the end of the process (sigaction, sigaltstack,
// pthread_*, raise, _exit and the like), which a test could not make fail without ending the run
// it watches, and the walk of the active calls (backtrace, dladdr).
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace as136::port {

struct SystemCalls {
  // ---- Files and streams
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* status);
  int (*stat)(const char* path, struct stat* status);
  int (*flock)(int fd, int operation);
  ssize_t (*read)(int fd, void* into, size_t count);
  // Copies up to `count` bytes from the pipe `from` into the pipe `to` without consuming them.
  ssize_t (*tee)(int from, int to, size_t count, unsigned int flags);
  ssize_t (*pread)(int fd, void* into, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout);

  // ---- Pipes and descriptor flags
  int (*pipe2)(int ends[2], int flags);
  // fcntl with one integer argument, or none (the argument is then ignored).
  int (*fcntl)(int fd, int command, int argument);

  // ---- Memory mappings
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  void* (*mremap)(void* address, size_t old_length, size_t new_length, int flags);
  int (*madvise)(void* address, size_t length, int advice);
  int (*munmap)(void* address, size_t length);

  // ---- Limits and the machine's memory
  int (*getrlimit)(int resource, struct rlimit* limit);
  int (*sysinfo)(struct sysinfo* info);

  // ---- The current directory
  char* (*getcwd)(char* into, size_t size);

  // ---- Files of /proc and /sys: the whole content of the file at `path` (a file of a few
  // KiB at most; /proc's files tell no size, so it is read to its end). Returns 0, or -1 with
  // errno when the file cannot be opened or read; `content` is then empty.
  int (*read_system_file)(const char* path, std::string& content);
};

// The table in force. Replacing an entry is for tests only, before any thread but the caller's
// makes a call through it.
SystemCalls& system_calls();

// The table of the real system calls.
const SystemCalls& real_system_calls();

// Makes `call` again for as long as it fails with EINTR: a signal that arrives while the system
// works for the program is no failure. Not for close, which Linux finishes even when it reports
// the interruption.
template <typename Call>
auto restart_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace as136::port
