/*
 * Keeps a constant table of the real calls and a mutable copy handed out by reference, so a
 * replaced entry takes effect at once and the original stays available to restore it.
 */
#include "port/system_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace as136::port {

namespace {

// The most of a /proc or /sys file that is read: far more than any of those the program asks.
constexpr size_t kSystemFileLimit = size_t{1} << 20;

int read_whole_file(const char* path, std::string& content) {
  content.clear();
  // Calls the system directly, so replacing the table's open or read does not change this entry.
  const int fd = restart_interrupted([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return -1;
  char block[4096];
  for (;;) {
    const ssize_t n = restart_interrupted([&] { return ::read(fd, block, sizeof block); });
    if (n < 0) {
      // close may overwrite errno, so the read's error is put back after it.
      const int error = errno;
      ::close(fd);
      content.clear();
      errno = error;
      return -1;
    }
    // Tested before appending: full 4096-byte blocks reach 1048576 bytes after 256 reads, and the
    // next block is dropped, with 0 still returned.
    if (n == 0 || content.size() >= kSystemFileLimit) break;
    content.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// open, fcntl and mremap are variadic in the C library, so lambdas give them the table's fixed
// signatures.
constexpr SystemCalls kRealSystemCalls = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .close = ::close,
    .fstat = ::fstat,
    .stat = ::stat,
    .flock = ::flock,
    .read = ::read,
    .tee = ::tee,
    .pread = ::pread,
    .write = ::write,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .poll = ::poll,
    .pipe2 = ::pipe2,
    .fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
    .mmap = ::mmap,
    .mremap = [](void* address, size_t old_length, size_t new_length, int flags) {
      return ::mremap(address, old_length, new_length, flags);
    },
    .madvise = ::madvise,
    .munmap = ::munmap,
    .getrlimit = ::getrlimit,
    .sysinfo = ::sysinfo,
    .getcwd = ::getcwd,
    .read_system_file = read_whole_file,
};

SystemCalls g_system_calls = kRealSystemCalls;

}  // namespace

SystemCalls& system_calls() { return g_system_calls; }

const SystemCalls& real_system_calls() { return kRealSystemCalls; }

}  // namespace as136::port
