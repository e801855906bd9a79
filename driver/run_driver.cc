#include "driver/run_driver.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "driver/initial_partition.h"
#include "driver/report_record.h"
#include "engine/kmeans.h"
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

// Reads one point per statement until the data file's end-of-file branch. Point i (0-based)
// lands in row i of the returned buffer, n values a row; a value the statement leaves
// unassigned keeps 0.0. Returns the number of complete points in `m`.
std::vector<float> read_points(Unit& data, int32_t n, int32_t& m) {
  const size_t row = n > 0 ? static_cast<size_t>(n) : 0;
  std::vector<float> point_buffer;
  m = 0;
  ReadState state;  // each statement starts it over
  for (;;) {
    const size_t base = static_cast<size_t>(m) * row;
    point_buffer.resize(base + row, 0.0f);
    read_begin(state, data, /*end_branch=*/true);
    read_real32s(state, point_buffer.data() + base, row);
    const Message outcome = read_end(state);
    if (outcome == kEndOfFileBranch) {
      point_buffer.resize(base);
      return point_buffer;
    }
    fail_if(outcome, data);
    // The engine numbers its steps up to 2m in 32 bits, which bounds the number of points.
    if (m == kMaxPoints) report_failure(kNoMemory);
    ++m;
  }
}

// Copies the points, one per row, into the m x n point matrix stored column by column.
std::vector<float> pack_points(const std::vector<float>& point_buffer, int32_t m, int32_t n) {
  if (m < 1 || n < 1) return {};
  const size_t rows = static_cast<size_t>(m);
  const size_t columns = static_cast<size_t>(n);
  std::vector<float> points(rows * columns);
  for (size_t i = 0; i < rows; ++i) {
    const float* point = &point_buffer[i * columns];
    for (size_t j = 0; j < columns; ++j) points[matrix_index(i, j, rows, columns)] = point[j];
  }
  return points;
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

  int32_t m = 0;
  std::vector<float> points;
  {
    const std::vector<float> point_buffer = read_points(data, n, m);
    fail_if(close_unit(kDataUnit), data);
    ReportRecord(report).text("*A3, m=").integer(m);
    points = pack_points(point_buffer, m, n);
  }

  // Per-point and per-cluster storage, zero-filled: IC2 shows 0 for a run the engine refuses.
  const size_t points_count = m > 0 ? static_cast<size_t>(m) : 0;
  const size_t clusters = k > 0 ? static_cast<size_t>(k) : 0;
  const size_t columns = n > 0 ? static_cast<size_t>(n) : 0;
  std::vector<float> C(clusters * columns);
  std::vector<int32_t> IC1(points_count), IC2(points_count), NC(clusters);
  std::vector<float> removal_cost(points_count);
  std::vector<float> removal_factor(clusters), addition_factor(clusters), wss(clusters);
  std::vector<int32_t> last_update_step(clusters), updated_in_quick(clusters), live_until(clusters);

  initial_partition(points.data(), m, n, C.data(), k, IC1.data(), NC.data(), report);

  int32_t ifault = 0;
  kmeans_cluster(points.data(), m, n, C.data(), k, IC1.data(), IC2.data(), NC.data(),
                 removal_factor.data(), addition_factor.data(), last_update_step.data(),
                 removal_cost.data(), updated_in_quick.data(), live_until.data(), iter, wss.data(),
                 ifault);

  ReportRecord(report).text("*B0, ifault=").integer(ifault);
  ReportRecord(report).text("*B1, IC1:nearest, IC2:the second");
  ReportRecord(report).text("*B2, i, IC1(i), IC2(i)");
  for (int32_t i = 0; i < m; ++i) {
    ReportRecord(report).integer(i + 1).comma().integer(IC1[i]).comma().integer(IC2[i]);
  }
  ReportRecord(report).text("*B3 k, NC(k) Cluster sizes, Cluster means");
  for (size_t l = 0; l < clusters; ++l) {
    ReportRecord(report).integer(static_cast<int32_t>(l + 1)).comma().integer(NC[l])
        .centre(C.data(), clusters, columns, l);
  }

  fail_if(close_unit(kReportUnit), report);
  runtime::stop_run();
}

}  // namespace

void run_driver() {
  // Storage is sized from the input; what cannot be had ends the run with message 41.
  try {
    run();
  } catch (const std::bad_alloc&) {
    report_failure(kNoMemory);
  } catch (const std::length_error&) {
    report_failure(kNoMemory);
  }
}

}  // namespace as136
