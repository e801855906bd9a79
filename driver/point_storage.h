// The points of a run as read, one after another (the layout the engine takes), and the
// statement that reads one point into them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textio/messages.h"
#include "textio/reader.h"

namespace as136 {

// Storage that grows with the values actually read: nothing is reserved for a point before its
// values arrive. The storage is a mapping of its own that grows geometrically by remapping its
// pages, never by copying them, so the points are never held twice; every value reads 0.0 until
// it is written, as the system hands out its pages zeroed. It asks for huge pages: a large data
// set then takes a few hundred page faults instead of one per 4 KiB, and the engine's sweeps
// over the points miss the address cache less often.
class PointStorage {
 public:
  PointStorage() = default;
  PointStorage(const PointStorage&) = delete;
  PointStorage& operator=(const PointStorage&) = delete;
  ~PointStorage();

  const float* data() const { return values_; }
  float* values() { return values_; }

  // Makes room for `count` values in all. Returns false, having changed nothing, when that is
  // more than the machine can give (driver/memory_limit.h); nothing of it is touched then.
  bool try_reserve(size_t count) {
    if (count <= capacity_) [[likely]] return true;
    return grow(count);
  }

  // Gives the whole pages among the first `count` values back to the system, for storage whose
  // values have been copied elsewhere; they are not to be read again.
  void release_front(size_t count);

 private:
  bool grow(size_t count);

  float* values_ = nullptr;
  size_t capacity_ = 0;
};

// Values of a point statement made room for and read at once.
inline constexpr size_t kPointSlice = 4096;

// One point statement on `data` (which has an end-of-file branch) with `row` real items, into
// values base ... base + row - 1 of `points`. Room is made with `reserve(count)`, which returns
// whether there is room for `count` values in all, a slice at a time just before the values are
// read, so that the storage grows with the values actually read however large the row is. Each
// value is read into storage no statement has used, which still reads 0.0: a null value leaves
// it so, and once the statement has stopped (end of file, slash, failure) the remaining items are
// left alone; a point that a slash cut short is made room for whole. Returns the outcome of the
// statement (read_end), or kNoMemory when `reserve` refused.
template <typename Reserve>
[[gnu::always_inline]] inline textio::Message read_point(textio::ReadState& state,
                                                         textio::Unit& data, size_t row,
                                                         size_t base, PointStorage& points,
                                                         Reserve reserve) {
  textio::read_begin(state, data, /*end_branch=*/true);
  size_t j = 0;
  while (j < row && !state.stopped) {
    const size_t slice = row - j < kPointSlice ? row - j : kPointSlice;
    if (!reserve(base + j + slice)) return textio::kNoMemory;
    textio::read_real32s(state, points.values() + base + j, slice);
    j += slice;
  }
  const textio::Message outcome = textio::read_end(state);
  if (outcome == textio::kNoFailure && j < row && !reserve(base + row)) return textio::kNoMemory;
  return outcome;
}

}  // namespace as136
