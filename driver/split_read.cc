#include "driver/split_read.h"


#include "driver/memory_limit.h"
#include "engine/workspace.h"
#include "port/second_thread.h"
#include "port/system_calls.h"
#include "textio/byte_source.h"
#include "textio/reader.h"
#include "textio/unit.h"

namespace as136 {

namespace {

// Memory left over, beyond the most that reading the whole file could take, before a second
// thread reads ahead.
constexpr uint64_t kMemorySpare = uint64_t{64} << 20;

// The offset just after the first line feed at or after `from` in the file open on `fd` of
// `size` bytes (the start of the first line that begins after `from`); `size` when there is
// none or the file cannot be read.
uint64_t line_start_from(int fd, uint64_t from, uint64_t size) {
  char block[4096];
  while (from < size) {
    const ssize_t got = port::restart_interrupted(
        [&] { return port::system_calls().pread(fd, block, sizeof block, static_cast<off_t>(from)); });
    if (got <= 0) return size;
    for (ssize_t i = 0; i < got; ++i) {
      if (block[i] == '\n') return from + static_cast<uint64_t>(i) + 1;
    }
    from += static_cast<uint64_t>(got);
  }
  return size;
}

// Whether the memory at hand covers the most that reading a file of `size` bytes with points of
// `n` values could take on two threads, with kMemorySpare to spare: every statement takes at
// least two bytes of the file (a value or a slash, and a line end), so its points take at most
// 4n (size / 2 + 1) bytes; each thread's record buffer at most twice the longest line.
bool memory_covers(uint64_t size, uint64_t n) {
  const uint64_t per_byte = 2 * n + 4;
  const uint64_t room = memory_available();
  if (room < kMemorySpare + 4 * n) return false;
  return (room - kMemorySpare - 4 * n) / per_byte >= size;
}

}  // namespace

bool SecondHalfRead::start(const textio::Unit& data, int32_t n, uint64_t split_from) {
  if (pending_ || n < 1 || !data.connected || data.stream != textio::StreamKind::kFile ||
      data.input) {
    return false;
  }
  if (data.regular_size < 0) return false;  // no regular file opened by name
  const uint64_t size = static_cast<uint64_t>(data.regular_size);
  // On one processor nothing is looked at further: the run reads as it always has.
  if (size < split_from || !port::two_processors() ||
      !memory_covers(size, static_cast<uint64_t>(n))) {
    return false;
  }
  // The first line that begins at or after the middle.
  join_ = line_start_from(data.fd, size / 2 - 1, size);
  if (join_ >= size) return false;

  fd_ = data.fd;
  row_ = static_cast<size_t>(n);
  number_ = data.number;
  name_ = data.name;
  record_length_ = data.record_length;
  count_ = 0;
  clean_end_ = false;
  stop_.store(false, std::memory_order_relaxed);
  pending_ = thread_.start(work_);
  return pending_;
}

void SecondHalfRead::read_to_end() {
  // A unit of the thread's own on the same descriptor, reading at an offset of its own: the run's
  // unit reads on meanwhile.
  textio::Unit unit(number_, name_, fd_, textio::StreamKind::kFile, record_length_);
  unit.source = textio::make_file_source_at(fd_, join_);
  textio::ReadState state;
  const auto reserve = [this](size_t count) { return points_.try_reserve(count); };
  for (;;) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const textio::Message outcome = read_point(state, unit, row_, count_ * row_, points_, reserve);
    if (outcome == textio::kEndOfFileBranch) {
      clean_end_ = true;
      return;
    }
    // A failure, or more points than a run can hold: the run's thread meets it itself.
    if (outcome != textio::kNoFailure || count_ == static_cast<size_t>(engine::kMaxPoints)) return;
    ++count_;
  }
}

void SecondHalfRead::abandon() {
  if (!pending_) return;
  stop_.store(true, std::memory_order_relaxed);
  thread_.join();
  pending_ = false;
  count_ = 0;
}

bool SecondHalfRead::finish() {
  if (!pending_) return false;
  thread_.join();
  pending_ = false;
  return clean_end_;
}

}  // namespace as136
