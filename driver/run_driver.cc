#include "driver/run_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "driver/initial_partition.h"
#include "driver/point_storage.h"
#include "driver/memory_limit.h"
#include "driver/report_record.h"
#include "driver/split_read.h"
#include "engine/kmeans.h"
#include "port/system_calls.h"
#include "runtime/end_of_run.h"
#include "textio/messages.h"
#include "textio/reader.h"
#include "textio/unit.h"

namespace as136 {

namespace {

using namespace textio;
using runtime::report_failure;
using runtime::report_io_failure;

// The run's units besides standard input (unit 5): the data file and the report file.
constexpr int32_t kDataUnit = 1;
constexpr int32_t kReportUnit = 2;

// Record length of the report file, also written in its *A1b record.
constexpr int32_t kOutRecSize = 1024;
// Length of the file-name text items.
constexpr size_t kFileNameLength = 255;

struct Parameters {
  // A null value or a slash that leaves a number unassigned leaves it 0.
  int32_t n = 0;
  int32_t k = 0;
  int32_t iter = 0;
  // NUL characters until the parameter statement assigns them.
  char infile[kFileNameLength] = {};
  char outfile[kFileNameLength] = {};
  // Whether a name was longer than its item: the cut name is refused at connection.
  NameItem infile_item = NameItem::kWhole;
  NameItem outfile_item = NameItem::kWhole;
};

void fail_if(Message failure, Unit& u) {
  if (failure != kNoFailure) report_io_failure(failure, u);
}

Parameters read_parameters() {
  Parameters p;
  Unit& input = unit(kStandardInputUnit);
  ReadState state;
  read_begin(state, input, /*end_branch=*/false);
  read_int32(state, p.n);
  read_int32(state, p.k);
  read_int32(state, p.iter);
  if (read_text(state, p.infile, kFileNameLength)) p.infile_item = NameItem::kCut;
  if (read_text(state, p.outfile, kFileNameLength)) p.outfile_item = NameItem::kCut;
  fail_if(read_end(state), input);
  return p;
}

// Makes room for `count` values of `points`; more than the machine can give ends the run with
// message 41 before any of it is touched.
[[gnu::always_inline]] inline void reserve(PointStorage& points, size_t count) {
  if (!points.try_reserve(count)) report_failure(kNoMemory);
}

// Takes the points that the second thread read from the join on, after the `m` points before
// it; true when they were taken. They are copied a slice at a time, each slice's storage given
// back once copied, so that the points are never held twice.
bool take_second_half(SecondHalfRead& ahead, size_t row, int32_t m, PointStorage& points) {
  const size_t count = ahead.point_count();
  if (count > static_cast<size_t>(engine::kMaxPoints - m)) return false;  // read on: 41 comes
  const size_t base = static_cast<size_t>(m) * row;
  const size_t values = count * row;
  constexpr size_t kCopySlice = size_t{1} << 20;
  for (size_t done = 0; done < values;) {
    const size_t slice = std::min(values - done, kCopySlice);
    reserve(points, base + done + slice);
    std::memcpy(points.values() + base + done, ahead.values() + done, slice * sizeof(float));
    done += slice;
    ahead.release_front(done);
  }
  return true;
}

// Reads one point per statement until the data file's end-of-file branch. Point i (0-based)
// lands at values i * n ... i * n + n - 1 of `points`; a value the statement leaves unassigned
// reads 0.0. Returns the number of complete points. The second half of a large file is read
// ahead on a second thread (driver/split_read.h) and taken when this thread's statements reach
// its first line.
int32_t read_points(Unit& data, int32_t n, PointStorage& points) {
  const size_t row = n > 0 ? static_cast<size_t>(n) : 0;
  SecondHalfRead ahead;
  ahead.start(data, n);
  const auto make_room = [&points](size_t count) {
    reserve(points, count);
    return true;
  };
  int32_t m = 0;
  ReadState state;  // each statement starts it over
  for (;;) {
    if (ahead.pending() && next_record_offset(data) >= ahead.join_offset()) {
      if (next_record_offset(data) == ahead.join_offset() && ahead.finish() &&
          take_second_half(ahead, row, m, points)) {
        return m + static_cast<int32_t>(ahead.point_count());
      }
      ahead.abandon();
    }
    const Message outcome =
        read_point(state, data, row, static_cast<size_t>(m) * row, points, make_room);
    if (outcome == kEndOfFileBranch) return m;
    if (outcome != kNoFailure) {
      ahead.abandon();
      fail_if(outcome, data);
    }
    // The engine numbers its steps up to 2m in 32 bits, which bounds the number of points.
    if (m == engine::kMaxPoints) report_failure(kNoMemory);
    ++m;
  }
}

[[noreturn]] void run() {
  const Parameters p = read_parameters();
  const int32_t n = p.n;
  const int32_t k = p.k;
  const int32_t iter = p.iter;

  fail_if(open_unit(kDataUnit, std::string_view(p.infile, kFileNameLength), 0, UnitUse::kRead,
                    p.infile_item),
          unit(kDataUnit));
  fail_if(open_unit(kReportUnit, std::string_view(p.outfile, kFileNameLength), kOutRecSize,
                    UnitUse::kWrite, p.outfile_item),
          unit(kReportUnit));
  Unit& data = unit(kDataUnit);
  Unit& report = unit(kReportUnit);

  ReportRecord(report).text("*A0,  Applied statistics Algorithm 136 (JVX ver.)");
  ReportRecord(report).text("*A1a, n=").integer(n).text(", k=").integer(k).text(", iter=").integer(iter);
  ReportRecord(report).text("*A1b, outrecsize=").integer(kOutRecSize);
  ReportRecord(report).text("*A2a, infile=").text(std::string_view(p.infile, kFileNameLength));
  ReportRecord(report).text("*A2b, outfile=").text(std::string_view(p.outfile, kFileNameLength));

  PointStorage points;
  const int32_t m = read_points(data, n, points);
  fail_if(close_unit(kDataUnit), data);
  ReportRecord(report).text("*A3, m=").integer(m);

  // Per-point and per-cluster storage, zero-filled: IC2 shows 0 for a run the engine refuses.
  // What the machine cannot give ends the run here, before any of it is touched. The report
  // shows no within-cluster sums of squares, so the engine leaves them out.
  constexpr engine::SumsOfSquares kSums = engine::SumsOfSquares::kLeftOut;
  if (engine::workspace_bytes(m, n, k, kSums) > memory_available()) report_failure(kNoMemory);
  engine::Workspace ws(m, n, k, kSums);

  initial_partition(ws, points.data(), report);
  engine::kmeans_cluster(ws, points.data(), iter);
  const int32_t ifault = ws.ifault;
  const std::vector<int32_t>& IC1 = ws.IC1;
  const std::vector<int32_t>& IC2 = ws.IC2;
  const size_t clusters = k > 0 ? static_cast<size_t>(k) : 0;

  ReportRecord(report).text("*B0, ifault=").integer(ifault);
  ReportRecord(report).text("*B1, IC1:nearest, IC2:the second");
  ReportRecord(report).text("*B2, i, IC1(i), IC2(i)");
  for (int32_t i = 0; i < m; ++i) {
    ReportRecord(report).integer(i + 1).comma().integer(IC1[i]).comma().integer(IC2[i]);
  }
  ReportRecord(report).text("*B3 k, NC(k) Cluster sizes, Cluster means");
  for (size_t l = 0; l < clusters; ++l) {
    ReportRecord(report).integer(static_cast<int32_t>(l + 1)).comma().integer(ws.NC[l])
        .centre(ws, l);
  }

  fail_if(close_unit(kReportUnit), report);
  runtime::stop_run();
}

}  // namespace

void run_driver() {
  // Storage is sized from the input; what cannot be had ends the run with message 41, or 98 for
  // a record too long to hold.
  set_record_buffer_check([](size_t more_bytes) { return more_bytes <= memory_available(); });
  try {
    run();
  } catch (const std::bad_alloc&) {
    report_failure(kNoMemory);
  } catch (const std::length_error&) {
    report_failure(kNoMemory);
  }
}

}  // namespace as136
