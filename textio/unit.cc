#include "textio/unit.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "textio/file_name.h"
#include "textio/messages.h"
#include "textio/system_calls.h"

namespace as136::textio {

namespace {

// The units of the run, by number, never destroyed. The program's own units exist from the
// start, so the table does not change shape while the console-event thread walks it to close
// the units; another number is added on first use.
std::map<int32_t, std::unique_ptr<Unit>>& units() {
  static auto* table = [] {
    auto* t = new std::map<int32_t, std::unique_ptr<Unit>>;
    for (const int32_t number : {kDataUnit, kReportUnit, kStandardInputUnit}) {
      auto u = std::make_unique<Unit>();
      u->number = number;
      (*t)[number] = std::move(u);
    }
    return t;
  }();
  return *table;
}

// The message for each system reason a connection can fail for. Permission refusals only get
// here when the read-only fallback failed too.
struct OpenFailure {
  int error;
  Message message;
};
constexpr OpenFailure kOpenFailures[] = {
    {ENOENT, kFileNotFound},       // the file, or a directory of its path, is missing
    {ENOTDIR, kFileNotFound},      // a component of the path is not a directory
    {EACCES, kPermissionDenied},
    {EPERM, kPermissionDenied},
    {EROFS, kPermissionDenied},    // a file that cannot be created on a read-only file system
    {ETXTBSY, kPermissionDenied},  // a running program's file that cannot be read either
    {ENXIO, kNoSuchDevice},        // a device without its driver, or a socket
    {ENODEV, kNoSuchDevice},
    {ENAMETOOLONG, kFileNameError},
    {EINVAL, kFileNameError},      // a name the file system does not accept
    {EILSEQ, kFileNameError},      // a name that is not valid in the file system's encoding
};

// Reasons for which the file is opened again for reading only: write access refused, or the
// file in use in a way that forbids writing it (a running program).
bool write_access_refused(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  return restart_interrupted([&] { return system_calls().open(path, flags, mode); });
}

// O_NOCTTY: naming a terminal must not make it the run's controlling terminal.
constexpr int kReadWriteFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
constexpr int kReadOnlyFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
constexpr mode_t kCreateMode = 0666;  // before the umask

struct OpenResult {
  int fd = -1;
  bool read_only = false;
  int error = 0;  // errno of the failure when fd < 0
};

// Opens `path` for reading and writing under an exclusive lock, or for reading only when that
// is refused.
OpenResult open_shared(const char* path) {
  int fd = open_retrying(path, kReadWriteFlags, kCreateMode);
  if (fd >= 0) {
    const int locked =
        restart_interrupted([&] { return system_calls().flock(fd, LOCK_EX | LOCK_NB); });
    // A file system without locks (ENOLCK and the like) leaves the file writable unlocked.
    if (locked == 0 || errno != EWOULDBLOCK) return {fd, false, 0};
    // Another connection holds it, in this run (flock locks belong to the open file, so a
    // second open of the same file conflicts) or in another: read it, never write it.
    system_calls().close(fd);
    fd = open_retrying(path, kReadOnlyFlags);
    if (fd >= 0) return {fd, true, 0};
    return {-1, false, errno};
  }
  const int refused = errno;
  if (refused == EISDIR) {
    // With O_CREAT a name ending in a slash gives EISDIR whatever it names; without, the
    // system tells a directory (EISDIR) from a plain file (ENOTDIR) or nothing (ENOENT).
    fd = open_retrying(path, kReadWriteFlags & ~O_CREAT);
    if (fd < 0) return {-1, false, errno};
    system_calls().close(fd);
    return {-1, false, refused};
  }
  if (!write_access_refused(refused)) return {-1, false, refused};
  fd = open_retrying(path, kReadOnlyFlags);
  if (fd >= 0) return {fd, true, 0};
  // A missing file that could not be created: the refusal is the reason, not the absence.
  return {-1, false, errno == ENOENT ? refused : errno};
}

// The current directory, or the empty string when it cannot be had (removed, or too long for
// a name that messages could show anyway).
std::string current_directory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return std::string();
  return std::string(buffer);
}

// Clears what a previous connection left in the unit.
void reset(Unit& u, std::string name, int32_t record_length) {
  u.connected = false;
  u.name = std::move(name);
  u.fd = -1;
  u.stream = StreamKind::kFile;
  u.read_only = false;
  u.cut_pending = false;
  u.record_length = record_length > 0 ? record_length : kDefaultRecordLength;
  u.os_error = 0;
  u.input = UnitInput{};
  u.output = UnitOutput{};
}

int standard_fd(StreamKind stream) {
  switch (stream) {
    case StreamKind::kStandardInput:
      return STDIN_FILENO;
    case StreamKind::kStandardOutput:
      return STDOUT_FILENO;
    case StreamKind::kStandardError:
      return STDERR_FILENO;
    case StreamKind::kFile:
      break;
  }
  return -1;
}

}  // namespace

Unit& unit(int32_t number) {
  auto& slot = units()[number];
  if (!slot) {
    slot = std::make_unique<Unit>();
    slot->number = number;
  }
  return *slot;
}

void connect_standard_input(Unit& u) {
  reset(u, "CONIN$", kDefaultRecordLength);
  u.connected = true;
  u.fd = STDIN_FILENO;
  u.stream = StreamKind::kStandardInput;
}

Message open_failure_message(int error) {
  for (const OpenFailure& entry : kOpenFailures) {
    if (entry.error == error) return entry.message;
  }
  return kOpenFailure;
}

Message open_unit(int32_t number, std::string_view name, int32_t record_length) {
  Unit& u = unit(number);
  if (u.connected) {
    const Message closed = close_unit(number);
    if (closed != kNoFailure) return closed;
  }
  const std::string file_name = trim_unit_name(name);

  const StreamKind stream = standard_stream_named(file_name);
  if (stream != StreamKind::kFile) {
    reset(u, file_name, record_length);
    u.connected = true;
    u.fd = standard_fd(stream);
    u.stream = stream;
    return kNoFailure;
  }

  // Absolute names need no current directory; the empty name is left alone and fails below.
  const bool relative = !file_name.empty() && file_name.front() != '/';
  reset(u, connection_name(file_name, relative ? current_directory() : std::string()),
        record_length);

  // The name reaches open() as a C string: an embedded NUL would silently shorten it.
  if (u.name.find('\0') != std::string::npos) return kFileNameError;

  const OpenResult opened = open_shared(u.name.c_str());
  if (opened.fd < 0) {
    const Message message = open_failure_message(opened.error);
    if (message == kOpenFailure) u.os_error = opened.error;
    return message;
  }
  struct stat status;
  if (restart_interrupted([&] { return system_calls().fstat(opened.fd, &status); }) != 0) {
    u.os_error = errno;
    system_calls().close(opened.fd);
    return kOpenFailure;
  }
  u.connected = true;
  u.fd = opened.fd;
  u.read_only = opened.read_only;
  // Devices, pipes and the like have no end to set; a read-only file is never written.
  u.cut_pending = S_ISREG(status.st_mode) && !opened.read_only;
  return kNoFailure;
}

Message close_unit(int32_t number) {
  Unit& u = unit(number);
  if (!u.connected) return kNoFailure;
  Message result = kNoFailure;
  if (u.stream == StreamKind::kFile) {
    // Linux releases the descriptor even when close reports a failure, so it is never retried;
    // the advisory lock goes with it. An interrupted close has closed the file all the same.
    if (system_calls().close(u.fd) != 0 && errno != EINTR) {
      u.os_error = errno;
      result = kCloseError;
    }
  }
  u.connected = false;
  u.fd = -1;
  u.read_only = false;
  u.cut_pending = false;
  u.input = UnitInput{};
  u.output = UnitOutput{};
  return result;
}

Message close_all_units(Unit*& failed) {
  failed = nullptr;
  Message result = kNoFailure;
  for (auto& [number, u] : units()) {
    if (u->connected && close_unit(number) != kNoFailure) {
      result = kCloseError;
      failed = u.get();
    }
  }
  return result;
}

std::mutex& output_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

namespace {

// Set once the run is ending; never cleared.
std::atomic<bool> g_ending{false};

// Set by emit_record while this thread holds output_mutex().
thread_local volatile sig_atomic_t t_writing_record = 0;

// output_mutex() held for one record, with t_writing_record set meanwhile.
class RecordLock {
 public:
  RecordLock() : lock_(output_mutex()) { t_writing_record = 1; }
  ~RecordLock() { t_writing_record = 0; }

 private:
  std::lock_guard<std::mutex> lock_;
};

// A record that failed after its first `written` bytes reached the file: the file is cut back
// to where the record began, so that it ends with the last whole record (the first record of a
// file cuts everything, as it had begun to overwrite the old content). Streams that cannot be
// cut keep what they got; a failure here changes nothing, the write failure is reported anyway.
void cut_partial_record(const Unit& u, size_t written) {
  if (u.stream != StreamKind::kFile) return;
  const SystemCalls& os = system_calls();
  const off_t end = restart_interrupted([&] { return os.lseek(u.fd, 0, SEEK_CUR); });
  if (end < static_cast<off_t>(written)) return;
  const off_t start = end - static_cast<off_t>(written);
  if (restart_interrupted([&] { return os.ftruncate(u.fd, start); }) == 0) {
    restart_interrupted([&] { return os.lseek(u.fd, start, SEEK_SET); });
  }
}

}  // namespace

void announce_ending() { g_ending.store(true, std::memory_order_release); }

bool output_held_by_this_thread() { return t_writing_record != 0; }

Message emit_record(Unit& u, const char* bytes, size_t length) {
  // The run is ending on another thread, which will end the process: write nothing more.
  while (g_ending.load(std::memory_order_acquire)) ::pause();
  const RecordLock lock;
  if (u.read_only) return kWriteReadOnly;
  const SystemCalls& os = system_calls();
  size_t done = 0;
  while (done < length) {
    const ssize_t written = os.write(u.fd, bytes + done, length - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      u.os_error = errno;
      if (done > 0) cut_partial_record(u, done);
      return kWriteError;
    }
    done += static_cast<size_t>(written);
  }
  if (u.cut_pending) {
    u.cut_pending = false;
    const off_t end = restart_interrupted([&] { return os.lseek(u.fd, 0, SEEK_CUR); });
    if (end < 0 || restart_interrupted([&] { return os.ftruncate(u.fd, end); }) != 0) {
      u.os_error = errno;
      return kWriteError;
    }
  }
  return kNoFailure;
}

}  // namespace as136::textio
