/*
 * Lays out point records in blocks on a second thread and passes them to the run's thread through
 * a ring of slots. Counters under one mutex track blocks laid out, handed out and given back.
 * Slots are filled and read outside the lock, as the counters keep the threads off the same slot.
 */
#include "driver/records_ahead.h"

#include <string>

#include "driver/report_record.h"
#include "textio/unit.h"

namespace as136 {

bool PointRecordsAhead::start(int32_t from) {
  if (running_ || m_ < from) return false;
  running_ = thread_.start(work_);
  return running_;
}

void PointRecordsAhead::lay_out() {
  // A unit of the thread's own, never connected: its lines are kept, never written.
  textio::Unit unit(0);
  unit.record_length = record_length_;
  // Rounds up: 20000 points make 3 blocks, the last holding records 16384 to 19999.
  const int block_count = (m_ + kBlockRecords - 1) / kBlockRecords;
  for (int b = 0; b < block_count; ++b) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Block b reuses the slot of block b - 3, so block 3 waits until block 0 is given back.
      changed_.wait(lock, [&] { return stop_ || b - given_back_ < kBlocks; });
      if (stop_) return;
    }
    textio::LaidOutLines& lines = blocks_[b % kBlocks];
    lines.bytes.clear();
    lines.ends.clear();
    lines.records = 0;
    bool failed = textio::lay_out_into(unit, &lines) != textio::kNoFailure;
    const int32_t first = b * kBlockRecords;
    const int32_t last = first + kBlockRecords < m_ ? first + kBlockRecords : m_;
    for (int32_t i = first; i < last && !failed; ++i) {
      textio::write_begin(unit);
      point_items(unit, i, IC1_[i], IC2_[i]);
      failed = textio::write_end(unit) != textio::kNoFailure;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed) {
      failed_ = true;
    } else {
      ++laid_out_;
    }
    changed_.notify_all();
    if (failed) return;
  }
}

const textio::LaidOutLines* PointRecordsAhead::next() {
  if (!running_) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  const int block_count = (m_ + kBlockRecords - 1) / kBlockRecords;
  if (handed_out_ == block_count) return nullptr;
  changed_.wait(lock, [&] { return laid_out_ > handed_out_ || failed_; });
  // The counts decide, not failed_, so blocks finished before a failure are still handed out.
  if (laid_out_ == handed_out_) return nullptr;  // failed at this block
  return &blocks_[handed_out_++ % kBlocks];
}

void PointRecordsAhead::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++given_back_;
  changed_.notify_all();
}

void PointRecordsAhead::abandon() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a thread about to wait cannot miss the notification and block
    // the join.
    stop_ = true;
    changed_.notify_all();
  }
  thread_.join();
  running_ = false;
}

}  // namespace as136
