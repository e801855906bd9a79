// The operating-system calls of units and their byte sources, gathered in one table.
//
// Connecting, reading, writing, cutting and closing a unit reach the system only through
// system_calls(), never by calling ::read and the rest directly. A test can replace an entry to
// make one call of a run fail with a chosen errno, or return short, without pipes, threads or
// signals; the program itself never changes the table. Each entry behaves as the system call of
// the same name (failures return -1 and set errno).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace as136::textio {

struct SystemCalls {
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
};

// The table in force. Replacing an entry is for tests only, before any thread but the caller's
// uses a unit.
SystemCalls& system_calls();

// The table of the real system calls.
const SystemCalls& real_system_calls();

// Makes `call` again for as long as it fails with EINTR: a signal that arrives while the system
// works for the unit is no failure of the unit. Not for close, which Linux finishes even when it
// reports the interruption.
template <typename Call>
auto restart_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace as136::textio
