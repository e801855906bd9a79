#include "textio/unit.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "textio/file_name.h"
#include "textio/messages.h"
#include "port/system_calls.h"

namespace as136::textio {

using port::restart_interrupted;
using port::system_calls;

namespace {

// The units of the run, in increasing number order, never destroyed. Only the run's thread adds
// a unit, linking it in only once it is whole, so that another thread (one that ends the run)
// can walk the list at any time without a lock.
struct UnitNode {
  explicit UnitNode(int32_t number) : unit(number) {}
  Unit unit;
  std::atomic<UnitNode*> next{nullptr};
};
std::atomic<UnitNode*> g_first_unit{nullptr};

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
constexpr int kWriteOnlyFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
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
  if (fd >= 0) {
    // A shared lock keeps a writable path to the same file (another mount of it) from being
    // connected for writing while this one reads it. Held by a writer elsewhere, it is not had:
    // the file is read all the same.
    restart_interrupted([&] { return system_calls().flock(fd, LOCK_SH | LOCK_NB); });
    return {fd, true, 0};
  }
  // A missing file that could not be created: the refusal is the reason, not the absence.
  return {-1, false, errno == ENOENT ? refused : errno};
}

// Opens `path` for `use`. An existing file that is neither regular nor a directory (a FIFO, a
// pipe through /dev/stdin, a terminal) is opened in the one direction the use needs: opened
// for reading and writing, a FIFO would never reach its end (the run itself would be a writer)
// and would swallow a report that no reader takes. A report FIFO waits here for its reader.
// `named` is what stat found at `path`, nullptr when it found nothing.
OpenResult open_for(const char* path, UnitUse use, const struct stat* named) {
  if (use != UnitUse::kReadWrite && named != nullptr && !S_ISREG(named->st_mode) &&
      !S_ISDIR(named->st_mode)) {
    const bool reading = use == UnitUse::kRead;
    const int fd = open_retrying(path, reading ? kReadOnlyFlags : kWriteOnlyFlags);
    if (fd < 0) return {-1, false, errno};
    return {fd, reading, 0};
  }
  return open_shared(path);
}

// The identity of the file that `status` describes, and whether a write to it may block for good
// (it is no regular file).
FileIdentity identity_of(const struct stat& status, bool& may_block) {
  const bool regular = S_ISREG(status.st_mode);
  may_block = !regular;
  return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                      true, !regular && !S_ISFIFO(status.st_mode)};
}

// The same for the file open on `fd`; one that cannot be examined counts as regular.
FileIdentity identify(int fd, bool& may_block) {
  struct stat status;
  may_block = false;
  if (system_calls().fstat(fd, &status) != 0) return FileIdentity{};
  return identity_of(status, may_block);
}

// Whether the file of `u` is also read by this run: it is standard input's, or another
// connected unit's. Terminals, devices and sockets are read and written by everyone and never
// count; a file that cannot be examined neither. Nor does another unit connected to the same
// standard stream as `u`: named for both files, a standard stream is written through the one
// descriptor the other unit would read, which refuses one or the other (a pipe's end, a file
// opened for reading or for writing), so nothing written can reach what is read.
bool read_elsewhere(const Unit& u) {
  if (!u.file.known || u.file.shareable) return false;
  if (u.stream != StreamKind::kStandardInput) {
    bool may_block;
    if (identify(STDIN_FILENO, may_block) == u.file) return true;
  }
  for (const UnitNode* node = g_first_unit.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    const Unit& other = node->unit;
    const bool same_stream = u.stream != StreamKind::kFile && other.stream == u.stream;
    if (&other != &u && other.connected && other.file == u.file && !same_stream) return true;
  }
  return false;
}

// Whether `status` describes a file that a unit's byte source holds a descriptor of its own for:
// the private pipe that standard input is looked into through. Connected as a file, it would
// hand the run its own look-ahead (a read that waits for ever) or swallow the report.
bool held_by_a_source(const struct stat& status) {
  const auto device = static_cast<uint64_t>(status.st_dev);
  const auto inode = static_cast<uint64_t>(status.st_ino);
  for (const UnitNode* node = g_first_unit.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    const Unit& other = node->unit;
    if (other.connected && other.source && other.source->holds_file(device, inode)) return true;
  }
  return false;
}

// Records what the stream of a newly connected unit is, and connects a unit that may be written
// read-only when its file is read elsewhere in the run: its first record is then refused (47)
// and nothing of the file is written or cut. `status`, when given, is what the connection has
// already found out about the file, so that it is not asked twice.
void examine_stream(Unit& u, const struct stat* status = nullptr) {
  u.file = status != nullptr ? identity_of(*status, u.sink.may_block)
                             : identify(u.fd, u.sink.may_block);
  if (u.use != UnitUse::kRead && read_elsewhere(u)) {
    u.read_only = true;
    u.sink.cut_pending = false;
  }
}

// The current directory, or the empty string when it cannot be had (removed, or too long for
// a name that messages could show anyway).
std::string current_directory() {
  char buffer[PATH_MAX];
  if (system_calls().getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') {
    return std::string();
  }
  return std::string(buffer);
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

Unit::Unit(int32_t number, std::string name, int fd, StreamKind stream, int32_t record_length)
    : number(number) {
  reset(std::move(name), record_length);
  connected = true;
  this->fd = fd;
  this->stream = stream;
  sink = ByteSink(fd, stream);
}

void Unit::reset(std::string new_name, int32_t new_record_length) {
  connected = false;
  name = std::move(new_name);
  fd = -1;
  stream = StreamKind::kFile;
  read_only = false;
  file = FileIdentity{};
  regular_size = -1;
  use = UnitUse::kReadWrite;
  record_length = new_record_length > 0 ? new_record_length : kDefaultRecordLength;
  os_error = 0;
  source.reset();
  sink = ByteSink();
  input.reset();
  output.reset();
}

Unit& unit(int32_t number) {
  std::atomic<UnitNode*>* link = &g_first_unit;
  UnitNode* node = link->load(std::memory_order_acquire);
  while (node != nullptr && node->unit.number < number) {
    link = &node->next;
    node = link->load(std::memory_order_acquire);
  }
  if (node != nullptr && node->unit.number == number) return node->unit;
  auto* added = new UnitNode(number);
  added->next.store(node, std::memory_order_relaxed);
  link->store(added, std::memory_order_release);
  return added->unit;
}

void connect_standard_input(Unit& u) {
  u.reset("CONIN$", kDefaultRecordLength);
  u.connected = true;
  u.fd = STDIN_FILENO;
  u.stream = StreamKind::kStandardInput;
  u.sink = ByteSink(u.fd, u.stream);
  u.file = identify(u.fd, u.sink.may_block);
}

Message open_failure_message(int error) {
  for (const OpenFailure& entry : kOpenFailures) {
    if (entry.error == error) return entry.message;
  }
  return kOpenFailure;
}

Message open_unit(int32_t number, std::string_view name, int32_t record_length, UnitUse use,
                  NameItem item) {
  Unit& u = unit(number);
  if (u.connected) {
    const Message closed = close_unit(number);
    if (closed != kNoFailure) return closed;
  }
  const std::string file_name = trim_unit_name(name);

  const StreamKind stream = standard_stream_named(file_name);
  if (stream != StreamKind::kFile && item == NameItem::kWhole) {
    u.reset(file_name, record_length);
    u.use = use;
    u.connected = true;
    u.fd = standard_fd(stream);
    u.stream = stream;
    u.sink = ByteSink(u.fd, stream);
    examine_stream(u);
    return kNoFailure;
  }

  // Absolute names need no current directory; the empty name is left alone and fails below.
  const bool relative = !file_name.empty() && file_name.front() != '/';
  u.reset(connection_name(file_name, relative ? current_directory() : std::string()),
          record_length);
  u.use = use;

  // The name that was cut would name another file; one with a NUL would reach open() shortened.
  if (item == NameItem::kCut || file_name.find('\0') != std::string::npos) return kFileNameError;

  // The file the system resolves from the name as given: the absolute name above is made by
  // text and would take ".." after a symbolic link back out of the link. Looked at before it is
  // opened: a pipe the run holds for itself is refused without being opened, as opening a FIFO
  // may wait.
  struct stat named;
  const bool found = restart_interrupted([&] {
    return system_calls().stat(file_name.c_str(), &named);
  }) == 0;
  if (found && held_by_a_source(named)) return kWriteReadOnly;
  OpenResult opened = open_for(file_name.c_str(), use, found ? &named : nullptr);
  // No descriptor left: standard input's byte source gives back the private pipe it looks
  // ahead through, and the file takes its place.
  if (opened.fd < 0 && (opened.error == EMFILE || opened.error == ENFILE)) {
    const Unit& input = unit(kStandardInputUnit);
    if (input.source && input.source->give_back_descriptors()) {
      opened = open_for(file_name.c_str(), use, found ? &named : nullptr);
    }
  }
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
  // The name changed between the look and the open: the same refusal, nothing read or written.
  if (held_by_a_source(status)) {
    system_calls().close(opened.fd);
    return kWriteReadOnly;
  }
  u.connected = true;
  u.fd = opened.fd;
  u.read_only = opened.read_only;
  u.sink = ByteSink(opened.fd, StreamKind::kFile);
  // Devices, pipes and the like have no end to set; a read-only file is never written.
  u.sink.cut_pending = S_ISREG(status.st_mode) && !opened.read_only;
  if (S_ISREG(status.st_mode)) u.regular_size = static_cast<int64_t>(status.st_size);
  examine_stream(u, &status);
  return kNoFailure;
}

Message close_unit(int32_t number) {
  Unit& u = unit(number);
  if (!u.connected) return kNoFailure;
  Message result = kNoFailure;
  int error = 0;
  // Linux releases the descriptor even when close reports a failure, so it is never retried;
  // the advisory lock goes with it. An interrupted close has closed the file all the same.
  if (u.stream == StreamKind::kFile && system_calls().close(u.fd) != 0 && errno != EINTR) {
    error = errno;
    result = kCloseError;
  }
  // The name stays for a diagnostic of the failure.
  u.reset(std::move(u.name), u.record_length);
  u.os_error = error;
  return result;
}

Message close_all_units(Unit*& failed) {
  failed = nullptr;
  Message result = kNoFailure;
  for (UnitNode* node = g_first_unit.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    Unit& u = node->unit;
    if (u.connected && close_unit(u.number) != kNoFailure) {
      result = kCloseError;
      failed = &u;
    }
  }
  return result;
}

namespace {

OutputGate* g_output_gate = nullptr;

// One record inside the gate in force, if any.
class GatedRecord {
 public:
  explicit GatedRecord(bool may_block) : gate_(g_output_gate), may_block_(may_block) {
    if (gate_ != nullptr) gate_->enter(may_block_);
  }
  ~GatedRecord() {
    if (gate_ != nullptr) gate_->leave(may_block_);
  }
  GatedRecord(const GatedRecord&) = delete;
  GatedRecord& operator=(const GatedRecord&) = delete;

 private:
  OutputGate* const gate_;
  const bool may_block_;
};

}  // namespace

void set_output_gate(OutputGate* gate) { g_output_gate = gate; }

Message emit_record(Unit& u, const char* bytes, size_t length) {
  const GatedRecord gated(u.sink.may_block);
  if (u.read_only) return kWriteReadOnly;
  if (const int error = u.sink.write_record(bytes, length); error != 0) {
    u.os_error = error;
    return kWriteError;
  }
  return kNoFailure;
}

}  // namespace as136::textio
