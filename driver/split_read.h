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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/point_storage.h"
#include "engine/workspace.h"
#include "port/second_thread.h"
#include "textio/messages.h"
#include "textio/reader.h"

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

// Takes the points that `ahead` read from the join on, after the `m` points before it; true
// when they were taken (false when together they are more than a run may hold: the caller then
// reads on itself, and meets that limit as it always does). They are copied a slice at a time
// into room made by `reserve(count)`, each slice's storage given back once copied, so that the
// points are never held twice.
template <typename Reserve>
[[gnu::always_inline]] inline bool take_second_half(SecondHalfRead& ahead, size_t row, int32_t m,
                                                    PointStorage& points, Reserve reserve) {
  const size_t count = ahead.point_count();
  if (count > static_cast<size_t>(engine::kMaxPoints - m)) return false;
  const size_t base = static_cast<size_t>(m) * row;
  const size_t values = count * row;
  constexpr size_t kCopySlice = size_t{1} << 20;
  for (size_t done = 0; done < values;) {
    const size_t slice = std::min(values - done, kCopySlice);
    reserve(base + done + slice);
    std::memcpy(points.values() + base + done, ahead.values() + done, slice * sizeof(float));
    done += slice;
    ahead.release_front(done);
  }
  return true;
}

// Point statements of `n` values on `data` until its end-of-file branch; point i (0-based) lands
// at values i * n ... i * n + n - 1 of `points`, and a value a statement leaves unassigned reads
// 0.0. The second half of a large file is read ahead (SecondHalfRead) and taken when these
// statements reach its first line. Room is made with `reserve(count)`; a statement's failure is
// handed to `fail(message)`, and a point beyond the most a run may hold (engine::kMaxPoints) to
// `too_many()`, neither of which returns: the second thread is stopped first. Returns the number
// of complete points. Always inlined, so that a failure is reported from the caller's own frame,
// where the call listing shows it.
template <typename Reserve, typename Fail, typename TooMany>
[[gnu::always_inline]] inline int32_t read_all_points(textio::Unit& data, int32_t n,
                                                      PointStorage& points, Reserve reserve,
                                                      Fail fail, TooMany too_many) {
  const size_t row = n > 0 ? static_cast<size_t>(n) : 0;
  SecondHalfRead ahead;
  ahead.start(data, n);
  const auto make_room = [&reserve](size_t count) {
    reserve(count);
    return true;
  };
  int32_t m = 0;
  textio::ReadState state;  // each statement starts it over
  for (;;) {
    if (ahead.pending() && textio::next_record_offset(data) >= ahead.join_offset()) {
      if (textio::next_record_offset(data) == ahead.join_offset() && ahead.finish() &&
          take_second_half(ahead, row, m, points, reserve)) {
        return m + static_cast<int32_t>(ahead.point_count());
      }
      ahead.abandon();
    }
    const textio::Message outcome =
        read_point(state, data, row, static_cast<size_t>(m) * row, points, make_room);
    if (outcome == textio::kEndOfFileBranch) return m;
    if (outcome != textio::kNoFailure) {
      ahead.abandon();
      fail(outcome);
    }
    if (m == engine::kMaxPoints) {
      ahead.abandon();
      too_many();
    }
    ++m;
  }
}

}  // namespace as136
