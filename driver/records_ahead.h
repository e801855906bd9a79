// The report's point records laid out ahead on a second thread while the run's thread writes
// them, one write per line, in order.
//
// Laying out a point record (three integers and two commas) costs about a tenth of what its
// write costs; a second thread lays out blocks of records while the run's thread makes the
// writes. The lines are laid out by the writer itself, on a unit of the thread's own with the
// report's record length, so that they are the bytes the report's own statements would make; the
// run's thread hands each to emit_record as the statement would. A block the second thread could
// not lay out (no memory) ends the hand-over: the run's thread makes the remaining records
// itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "port/second_thread.h"
#include "textio/messages.h"
#include "textio/unit.h"
#include "textio/writer.h"

namespace as136 {

// Runs with fewer point records than this write them all on one thread.
inline constexpr int32_t kRecordsAheadFrom = 1 << 16;

class PointRecordsAhead {
 public:
  // The records of points 0 ... m - 1 with their nearest and second clusters, laid out for lines
  // of `record_length` characters. The arrays must stay as they are until the object goes.
  PointRecordsAhead(const int32_t* IC1, const int32_t* IC2, int32_t m, int32_t record_length)
      : IC1_(IC1), IC2_(IC2), m_(m), record_length_(record_length) {}
  PointRecordsAhead(const PointRecordsAhead&) = delete;
  PointRecordsAhead& operator=(const PointRecordsAhead&) = delete;
  // Stops and joins the second thread.
  ~PointRecordsAhead() { abandon(); }

  // Starts laying out records when there are enough of them. Returns whether it started.
  bool start(int32_t from = kRecordsAheadFrom);

  // The next block of records laid out, in order; nullptr when every record has been handed
  // out, or when the second thread could not lay out the next block (lines->records tells how
  // many records each block holds). Give each block back with done() before asking again.
  const textio::LaidOutLines* next();
  void done();

  // Stops the second thread and waits for it.
  void abandon();

 private:
  static constexpr int kBlocks = 3;
  static constexpr int32_t kBlockRecords = 8192;

  void lay_out();

  struct Work {
    PointRecordsAhead* self;
    void operator()() const { self->lay_out(); }
  };

  const int32_t* IC1_;
  const int32_t* IC2_;
  int32_t m_;
  int32_t record_length_;

  // Block b holds records [b' * kBlockRecords, ...) of the b'-th block laid out, b' % kBlocks = b.
  textio::LaidOutLines blocks_[kBlocks];
  std::mutex mutex_;
  std::condition_variable changed_;
  int laid_out_ = 0;     // blocks laid out so far
  int handed_out_ = 0;   // blocks the run's thread has taken so far
  int given_back_ = 0;   // blocks the run's thread has given back
  bool failed_ = false;  // the second thread stopped at block laid_out_
  bool stop_ = false;
  bool running_ = false;
  Work work_{this};
  port::SecondThread thread_;
};

// Starts `ahead` and writes the blocks it lays out to `report` in order, each line with
// emit_record as its statement would write it; a write that fails is handed to fail(message),
// which does not return (the second thread is stopped first). Returns the number of records
// written: all of them, or those before the first block the second thread did not lay out, or
// none when it did not start. Always inlined, so that a failure is reported from the caller's
// own frame, where the call listing shows it.
template <typename Fail>
[[gnu::always_inline]] inline int32_t write_laid_out(PointRecordsAhead& ahead, textio::Unit& report,
                                                     Fail fail) {
  int32_t written = 0;
  if (!ahead.start()) return written;
  while (const textio::LaidOutLines* lines = ahead.next()) {
    size_t begin = 0;
    for (const size_t end : lines->ends) {
      const textio::Message failure =
          textio::emit_record(report, lines->bytes.data() + begin, end - begin);
      if (failure != textio::kNoFailure) {
        ahead.abandon();
        fail(failure);
      }
      begin = end;
    }
    written += static_cast<int32_t>(lines->records);
    ahead.done();
  }
  ahead.abandon();
  return written;
}

}  // namespace as136
