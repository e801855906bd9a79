#include "driver/run_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Reads one point per statement until the data file's end-of-file branch (see
// read_all_points). Returns the number of complete points.
int32_t read_points(Unit& data, int32_t n, PointStorage& points) {
  return read_all_points(
      data, n, points, [&points](size_t count) { reserve(points, count); },
      [&data](Message failure) { fail_if(failure, data); },
      // The engine numbers its steps up to 2m in 32 bits, which bounds the number of points.
      [] { report_failure(kNoMemory); });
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
