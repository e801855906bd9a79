#include "textio/byte_source.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "textio/system_calls.h"
#include "textio/unit.h"

namespace as136::textio {

namespace {

// Read-ahead block of data files; also the least record buffer of a unit read in blocks.
constexpr size_t kBlockSize = 256 * 1024;

// One read (or pread at `offset` when it is not negative), going on after interruptions; a
// non-blocking descriptor is waited on until there is something to read.
ByteSource::Result read_retrying(int fd, char* into, size_t room, int64_t offset) {
  for (;;) {
    const SystemCalls& os = system_calls();
    const ssize_t n = offset >= 0 ? os.pread(fd, into, room, static_cast<off_t>(offset))
                                  : os.read(fd, into, room);
    if (n >= 0) return {static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return {0, errno};
  }
}

// A data file: block after block, nobody else reads it.
class FileBlocks final : public ByteSource {
 public:
  explicit FileBlocks(int fd) : fd_(fd) {}
  Result read(char* into, size_t room) override { return read_retrying(fd_, into, room, -1); }
  size_t block_size() const override { return kBlockSize; }

 private:
  int fd_;
};

// Standard input from a regular file: blocks read at an offset of its own; after each record the
// file offset is put back right after it, as if nothing beyond had been read.
class FileBlocksSeekBack final : public ByteSource {
 public:
  FileBlocksSeekBack(int fd, int64_t offset) : fd_(fd), end_offset_(offset) {}
  Result read(char* into, size_t room) override {
    const Result r = read_retrying(fd_, into, room, end_offset_);
    end_offset_ += static_cast<int64_t>(r.count);
    return r;
  }
  bool wants_record_notice() const override { return true; }
  int record_taken(size_t unused) override {
    const off_t offset = static_cast<off_t>(end_offset_ - static_cast<int64_t>(unused));
    return restart_interrupted([&] { return system_calls().lseek(fd_, offset, SEEK_SET); }) < 0
               ? errno
               : 0;
  }
  size_t block_size() const override { return kBlockSize; }

 private:
  int fd_;
  int64_t end_offset_;  // file offset of the byte after the last one read
};

// Standard input from a pipe, FIFO, terminal or device: one byte per read, so that no read
// passes the line end of the record in use.
class OneByteAtATime final : public ByteSource {
 public:
  OneByteAtATime(int fd, bool pipe) : fd_(fd), pipe_(pipe) {}
  Result read(char* into, size_t room) override {
    (void)room;
    return read_retrying(fd_, into, 1, -1);
  }
  bool is_pipe() const override { return pipe_; }

 private:
  int fd_;
  bool pipe_;
};

}  // namespace

std::unique_ptr<ByteSource> make_byte_source(const Unit& u) {
  if (u.stream == StreamKind::kFile) return std::make_unique<FileBlocks>(u.fd);
  struct stat status {};
  const SystemCalls& os = system_calls();
  const bool known = restart_interrupted([&] { return os.fstat(u.fd, &status); }) == 0;
  if (known && S_ISREG(status.st_mode)) {
    const off_t offset = restart_interrupted([&] { return os.lseek(u.fd, 0, SEEK_CUR); });
    if (offset >= 0) return std::make_unique<FileBlocksSeekBack>(u.fd, offset);
  }
  return std::make_unique<OneByteAtATime>(u.fd, known && S_ISFIFO(status.st_mode));
}

}  // namespace as136::textio
