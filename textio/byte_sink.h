// Where a unit's records go.
//
// The writer hands a unit whole records, each with its line end; the unit's byte sink writes each
// one to the stream in one piece, going on after partial writes and interruptions, and keeps a
// disk file holding whole records only:
//   - the first record written to a disk file that was connected for writing cuts the file right
//     after it (cut_pending), so that nothing of an old, longer content is left behind;
//   - when a write to a regular file fails after part of a record went out (a full disk, the
//     file-size limit), the file is cut back to the start of that record.
// Every write reaches the system through port/system_calls.h.
#pragma once

#include <cstddef>

#include "textio/stream_kind.h"

namespace as136::textio {

class ByteSink {
 public:
  ByteSink() = default;
  // Writes to the open descriptor `fd` of `stream`.
  ByteSink(int fd, StreamKind stream) : fd_(fd), stream_(stream) {}

  // Writes `length` bytes (one whole record with its line end) and, when cut_pending is set,
  // cuts the file right after them and clears it. Returns 0, or the errno of the write or of the
  // cut that failed.
  int write_record(const char* bytes, size_t length);

  bool cut_pending = false;  // set for disk files opened for writing; see above
  bool may_block = false;    // the stream is no regular file: a pipe, FIFO, terminal, socket

 private:
  // A record that failed after its first `written` bytes went out: cut back to its start.
  void cut_partial_record(size_t written);

  int fd_ = -1;
  StreamKind stream_ = StreamKind::kFile;
};

}  // namespace as136::textio
