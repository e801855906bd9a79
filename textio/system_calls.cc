/*
 * Keeps the real calls in a constant table and hands out a mutable copy of it, so a replaced entry
 * can be restored from the original.
 */
#include "textio/system_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

namespace as136::textio {

namespace {

// ::open is variadic, so its address does not convert to the three-argument pointer; the lambda
// does.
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
};

// Constant-initialized, so it is filled before any dynamic initializer runs.
SystemCalls g_system_calls = kRealSystemCalls;

}  // namespace

SystemCalls& system_calls() { return g_system_calls; }

const SystemCalls& real_system_calls() { return kRealSystemCalls; }

}  // namespace as136::textio
