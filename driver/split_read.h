// The second half of a large data file read ahead on a second thread.
//
// Each point statement begins at the start of a line, and between statements a unit keeps
// nothing but its position in the file. So statements that begin at a given line take the same
// values, fail the same way and end the same way whoever makes them. The second thread makes
// point statements from the first line that begins at or after the middle of the file (the
// join) to the end of the file, into storage of its own, while the run's thread reads from the
// start as ever. When the run's thread is about to begin a statement exactly at the join, the
// second thread's statements are the ones it would make from there: their points are taken if
// they ran to the end-of-file branch. Otherwise nothing of the second thread's is used, and the
// run's thread reads on itself:
//   - a statement of the run's thread ran across the join (a point spread over lines, a value
//     spanning lines, a blank line before the join): its next statement begins after the join;
//   - the second thread met a failure (a value that breaks the syntax, a read error): the run's
//     thread meets it in turn and reports it as it always does, with the same record and unit;
//   - the run's thread failed, or ended, before the join: the second thread is stopped.
// Nothing is started for a file under kSplitFromBytes, one that is no regular file, points of
// no coordinates, a single processor, or when the memory at hand does not cover both threads'
// storage and record buffers for the whole file with room to spare: then no failure can come
// from the second thread's use of memory either.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/point_storage.h"
#include "port/second_thread.h"
#include "textio/messages.h"

namespace as136 {

namespace textio {
struct Unit;
}

// Files below this many bytes are read on one thread: the second would save less than starting
// it costs.
inline constexpr uint64_t kSplitFromBytes = uint64_t{1} << 20;

class SecondHalfRead {
 public:
  SecondHalfRead() = default;
  SecondHalfRead(const SecondHalfRead&) = delete;
  SecondHalfRead& operator=(const SecondHalfRead&) = delete;
  // Stops and joins the second thread if it runs.
  ~SecondHalfRead() { abandon(); }

  // Starts reading ahead points of `n` values on `data` (connected, not read yet), when it pays
  // (files of at least `split_from` bytes) and is safe as the header says. Returns whether it
  // started.
  bool start(const textio::Unit& data, int32_t n, uint64_t split_from = kSplitFromBytes);

  // Whether the second thread has been started and not yet abandoned or finished.
  bool pending() const { return pending_; }
  // The file offset where the second thread's first statement begins.
  uint64_t join_offset() const { return join_; }

  // Stops the second thread, waits for it and drops what it read.
  void abandon();

  // Waits for the second thread. Returns true when its statements ran to the end-of-file branch
  // without a failure: point_count() points are then at values(). Returns false otherwise.
  bool finish();

  size_t point_count() const { return count_; }
  const float* values() const { return points_.data(); }
  // Gives back the storage of the first `count` values once they are copied elsewhere.
  void release_front(size_t count) { points_.release_front(count); }

 private:
  void read_to_end();

  // What the second thread runs.
  struct Work {
    SecondHalfRead* self;
    void operator()() const { self->read_to_end(); }
  };

  // The data unit's connection, for the second thread's own unit on the same descriptor.
  int fd_ = -1;
  int32_t number_ = 0;
  std::string name_;
  int32_t record_length_ = 0;
  size_t row_ = 0;
  uint64_t join_ = 0;
  bool pending_ = false;
  PointStorage points_;
  size_t count_ = 0;
  bool clean_end_ = false;         // the statements ran to the end-of-file branch
  std::atomic<bool> stop_{false};  // set by the run's thread: stop at the next statement
  Work work_{this};
  port::SecondThread thread_;
};

}  // namespace as136
