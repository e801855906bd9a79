#include "textio/byte_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>

#include "port/system_calls.h"

namespace as136::textio {

using port::restart_interrupted;
using port::system_calls;
using port::SystemCalls;

namespace {

// Read-ahead block of data files; also the least record buffer of a unit read in blocks.
constexpr size_t kBlockSize = 256 * 1024;

// After a read of `fd` failed with errno: whether to make it again. An interrupted read is made
// again, and a non-blocking descriptor is waited on until there is something to read.
bool read_again(int fd) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd ready{fd, POLLIN, 0};
  return system_calls().poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

// One read (or pread at `offset` when it is not negative), going on after interruptions and
// waiting on a non-blocking descriptor.
ByteSource::Result read_retrying(int fd, char* into, size_t room, int64_t offset) {
  for (;;) {
    const SystemCalls& os = system_calls();
    const ssize_t n = offset >= 0 ? os.pread(fd, into, room, static_cast<off_t>(offset))
                                  : os.read(fd, into, room);
    if (n >= 0) return {static_cast<size_t>(n), 0};
    if (!read_again(fd)) return {0, errno};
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

// A data file read from a given offset on, at an offset of its own.
class FileBlocksAt : public ByteSource {
 public:
  FileBlocksAt(int fd, int64_t offset) : fd_(fd), end_offset_(offset) {}
  Result read(char* into, size_t room) override {
    const Result r = read_retrying(fd_, into, room, end_offset_);
    end_offset_ += static_cast<int64_t>(r.count);
    return r;
  }
  size_t block_size() const override { return kBlockSize; }

 protected:
  int fd_;
  int64_t end_offset_;  // file offset of the byte after the last one read
};

// Standard input from a regular file: blocks read at an offset of its own; after each record the
// file offset is put back right after it, as if nothing beyond had been read.
class FileBlocksSeekBack final : public FileBlocksAt {
 public:
  using FileBlocksAt::FileBlocksAt;
  bool wants_record_notice() const override { return true; }
  int record_taken(size_t unused) override {
    const off_t offset = static_cast<off_t>(end_offset_ - static_cast<int64_t>(unused));
    return restart_interrupted([&] { return system_calls().lseek(fd_, offset, SEEK_SET); }) < 0
               ? errno
               : 0;
  }
};

// Standard input from a pipe or FIFO: looks ahead without consuming. tee(2) copies what the pipe
// holds into a private pipe, leaving it in standard input; the copy is handed to the reader, and
// only the bytes of the records the reader takes are then consumed from standard input, with one
// read per record. When the reader asks for more, the bytes it still holds from the last look
// are the start of the record it is completing, which its statement uses: they are consumed
// first, so that every look starts at what nobody has seen yet.
class PipeLookAhead final : public ByteSource {
 public:
  // Takes over both ends of the private pipe, whose file (both ends share it) is `pipe_file`.
  PipeLookAhead(int fd, int peek_from, int peek_into, size_t peek_room,
                const struct stat& pipe_file)
      : fd_(fd),
        peek_from_(peek_from),
        peek_into_(peek_into),
        peek_room_(peek_room),
        pipe_device_(static_cast<uint64_t>(pipe_file.st_dev)),
        pipe_inode_(static_cast<uint64_t>(pipe_file.st_ino)) {}
  ~PipeLookAhead() override { give_back_descriptors(); }

  Result read(char* into, size_t room) override {
    if (const int error = consume(held_); error != 0) return {0, error};
    held_ = 0;
    // Without the private pipe: one byte, consumed as it is read, so that no read passes the
    // line end of the record in use.
    if (peek_from_ < 0) return read_retrying(fd_, into, 1, -1);
    const Result looked = look(std::min(room, peek_room_));
    if (looked.count == 0) return looked;
    // The private pipe holds exactly the bytes copied; take them all out again.
    for (size_t got = 0; got < looked.count;) {
      const Result r = read_retrying(peek_from_, into + got, looked.count - got, -1);
      if (r.error != 0) return {0, r.error};
      if (r.count == 0) return {0, EIO};  // cannot happen: the copy is there
      got += r.count;
    }
    held_ = looked.count;
    return looked;
  }
  bool wants_record_notice() const override { return true; }
  int record_taken(size_t unused) override {
    const int error = consume(held_ - unused);
    held_ = unused;
    return error;
  }
  size_t block_size() const override { return peek_room_; }
  bool is_pipe() const override { return true; }
  bool give_back_descriptors() override {
    if (peek_from_ < 0) return false;
    system_calls().close(peek_from_);
    system_calls().close(peek_into_);
    peek_from_ = peek_into_ = -1;
    return true;
  }
  bool holds_file(uint64_t device, uint64_t inode) const override {
    return peek_from_ >= 0 && device == pipe_device_ && inode == pipe_inode_;
  }

 private:
  // Copies up to `room` bytes of standard input into the private pipe, waiting until there are
  // some; 0 bytes at the end of the input.
  Result look(size_t room) {
    for (;;) {
      const ssize_t n = system_calls().tee(fd_, peek_into_, room, 0);
      if (n >= 0) return {static_cast<size_t>(n), 0};
      if (!read_again(fd_)) return {0, errno};
    }
  }

  // Consumes `count` bytes from standard input: bytes already seen through the private pipe.
  int consume(size_t count) {
    char scratch[4096];
    while (count > 0) {
      const Result r = read_retrying(fd_, scratch, std::min(count, sizeof scratch), -1);
      if (r.error != 0) return r.error;
      if (r.count == 0) return EIO;  // cannot happen: the bytes were seen in the pipe
      count -= r.count;
    }
    return 0;
  }

  int fd_;
  int peek_from_;     // the private pipe, -1 once given back
  int peek_into_;
  size_t peek_room_;  // capacity of the private pipe
  size_t held_ = 0;   // bytes handed to the reader and not yet consumed from standard input
  uint64_t pipe_device_;  // the private pipe's file
  uint64_t pipe_inode_;
};

// The look-ahead source for the pipe or FIFO `fd`, or nullptr when no private pipe can be had.
std::unique_ptr<ByteSource> make_pipe_look_ahead(int fd) {
  const SystemCalls& os = system_calls();
  int peek[2];
  if (os.pipe2(peek, O_CLOEXEC) != 0) return nullptr;
  // A larger private pipe means fewer looks; the system's default stands if it refuses.
  (void)os.fcntl(peek[1], F_SETPIPE_SZ, static_cast<int>(kBlockSize));
  const int capacity = os.fcntl(peek[1], F_GETPIPE_SZ, 0);
  // Its file, so that no name leading to it is ever connected to a unit (holds_file): a pipe
  // that cannot be told apart is not taken.
  struct stat pipe_file {};
  if (capacity <= 0 || os.fstat(peek[0], &pipe_file) != 0) {
    os.close(peek[0]);
    os.close(peek[1]);
    return nullptr;
  }
  return std::make_unique<PipeLookAhead>(fd, peek[0], peek[1], static_cast<size_t>(capacity),
                                         pipe_file);
}

// Standard input from a terminal or device, or a pipe that cannot be looked into: one byte per
// read, so that no read passes the line end of the record in use.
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

std::unique_ptr<ByteSource> make_file_source_at(int fd, uint64_t offset) {
  return std::make_unique<FileBlocksAt>(fd, static_cast<int64_t>(offset));
}

std::unique_ptr<ByteSource> make_byte_source(int fd, StreamKind stream) {
  if (stream == StreamKind::kFile) return std::make_unique<FileBlocks>(fd);
  struct stat status {};
  const SystemCalls& os = system_calls();
  const bool known = restart_interrupted([&] { return os.fstat(fd, &status); }) == 0;
  if (known && S_ISREG(status.st_mode)) {
    const off_t offset = restart_interrupted([&] { return os.lseek(fd, 0, SEEK_CUR); });
    if (offset >= 0) return std::make_unique<FileBlocksSeekBack>(fd, offset);
  }
  const bool pipe = known && S_ISFIFO(status.st_mode);
  if (pipe) {
    if (std::unique_ptr<ByteSource> source = make_pipe_look_ahead(fd)) return source;
  }
  return std::make_unique<OneByteAtATime>(fd, pipe);
}

}  // namespace as136::textio
