// Where the reader's bytes come from.
//
// The reader keeps its record buffer and its search for line ends to itself; it asks a unit's
// byte source for more bytes only when the buffer holds no whole record, which for a data file is
// once per block: the call costs nothing per value. A unit holds its source for as long as it is
// connected. Every source reaches the system through port/system_calls.h.
//
// Standard input must never be consumed past the last record a statement uses, since another
// program may read on from there. Each kind of stream keeps that promise its own way:
//   - a data file is read in whole blocks (nothing else reads it);
//   - standard input from a regular file is read in blocks at an offset of the source's own, and
//     the file offset is put right after each record the reader takes;
//   - standard input from a pipe or FIFO is looked into a block at a time with tee(2), which
//     copies the bytes into a private pipe without consuming them; the bytes of each record the
//     reader takes are then consumed from standard input with one read. When a file to connect
//     finds no descriptor left, the private pipe is given back and the pipe is read a byte at a
//     time as below;
//   - standard input from anything else (terminal, device, socket) is read one byte at a time,
//     so that no read passes a line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "textio/stream_kind.h"

namespace as136::textio {

class ByteSource {
 public:
  struct Result {
    size_t count = 0;  // bytes read; 0 with error 0 at the end of the stream
    int error = 0;     // errno of a failed read, 0 if none
  };

  virtual ~ByteSource() = default;

  // Reads at most `room` (> 0) bytes into `into`, waiting for them if need be. Going on after
  // interruptions is the source's business; any other failure is handed back.
  virtual Result read(char* into, size_t room) = 0;

  // Whether record_taken is to be called; asked once, so that sources that do not need it cost
  // nothing per record.
  virtual bool wants_record_notice() const { return false; }

  // The reader has taken a record and holds `unused` bytes it read past it. Returns 0, or the
  // errno of a failure to leave the stream right after the record.
  virtual int record_taken(size_t unused) {
    (void)unused;
    return 0;
  }

  // The least record buffer worth reading into: a block for sources that read ahead, 0 for
  // those that read a byte at a time.
  virtual size_t block_size() const { return 0; }

  // Whether the stream is a pipe or FIFO, whose end may mean that its writer has gone.
  virtual bool is_pipe() const { return false; }

  // Closes the descriptors the source holds of its own besides the stream's (the private pipe
  // of a look-ahead) and reads on without them, a byte at a time, from where it was: what it
  // handed to the reader stays the reader's. Returns whether it closed any.
  virtual bool give_back_descriptors() { return false; }

  // Whether the file with this device and inode is one the source holds a descriptor of its own
  // for (the private pipe of a look-ahead). Such a file is the source's alone: a name that leads
  // to it (/dev/fd/N, /proc/self/fd/N, a link) must never connect a unit to it.
  virtual bool holds_file(uint64_t device, uint64_t inode) const {
    (void)device;
    (void)inode;
    return false;
  }
};

// The source for the open descriptor `fd` of `stream`. For standard input it looks at what the
// descriptor is; the file offset it starts from is the descriptor's own.
std::unique_ptr<ByteSource> make_byte_source(int fd, StreamKind stream);

// A data file's source that reads the regular file open on `fd` in blocks from `offset` on, at an
// offset of its own (pread): the descriptor's file offset is neither used nor moved, so another
// source may read the same descriptor meanwhile, from another thread too.
std::unique_ptr<ByteSource> make_file_source_at(int fd, uint64_t offset);

}  // namespace as136::textio
