#include "driver/run_driver.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "driver/initial_partition.h"
#include "driver/memory_limit.h"
#include "driver/report_record.h"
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

// The points as read, one after another (the layout the engine takes), in storage that grows
// with the values actually read: nothing is reserved for a point before its values arrive.
// The storage is a mapping of its own that grows geometrically by remapping its pages, never by
// copying them, so the points are never held twice; every value reads 0.0 until it is written,
// as the system hands out its pages zeroed. It asks for huge pages: a large data set then takes
// a few hundred page faults instead of one per 4 KiB, and the engine's sweeps over the points
// miss the address cache less often.
class PointStorage {
 public:
  PointStorage() = default;
  PointStorage(const PointStorage&) = delete;
  PointStorage& operator=(const PointStorage&) = delete;
  ~PointStorage() {
    if (values_ != nullptr) port::system_calls().munmap(values_, capacity_ * sizeof(float));
  }

  const float* data() const { return values_; }

  // Makes room for `count` values in all. More than the machine can give ends the run with
  // message 41 before any of it is touched.
  void reserve(size_t count) {
    if (count <= capacity_) [[likely]] return;
    grow(count);
  }
  float* values() { return values_; }

 private:
  static constexpr size_t kHugePage = size_t{1} << 21;
  static constexpr size_t kHugePagesFrom = 4 * kHugePage;

  // Bytes for `count` values, in whole huge pages: the size of the mapping, and of any huge page
  // that a remapping moves.
  static size_t mapping_bytes(size_t count) {
    if (count > (SIZE_MAX - kHugePage) / sizeof(float)) report_failure(kNoMemory);
    return (count * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
  }

  void grow(size_t count) {
    const size_t mapped = capacity_ * sizeof(float);
    size_t wanted = mapping_bytes(std::max(count, capacity_ + capacity_ / 2));
    if (wanted - mapped > memory_available()) {
      wanted = mapping_bytes(count);  // the least that will do
      if (wanted - mapped > memory_available()) report_failure(kNoMemory);
    }
    const port::SystemCalls& os = port::system_calls();
    void* grown = values_ == nullptr
                      ? os.mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : os.mremap(values_, mapped, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) report_failure(kNoMemory);
    // Only advice: where huge pages are not to be had, the storage works as well without. A
    // small data set keeps small pages, so that it does not take 2 MiB for a few points.
    if (wanted >= kHugePagesFrom) os.madvise(grown, wanted, MADV_HUGEPAGE);
    values_ = static_cast<float*>(grown);
    capacity_ = wanted / sizeof(float);
  }

  float* values_ = nullptr;
  size_t capacity_ = 0;
};

// Values of a point statement made room for and read at once.
constexpr size_t kPointSlice = 4096;

// Reads one point per statement until the data file's end-of-file branch. Point i (0-based)
// lands at values i * n ... i * n + n - 1 of `points`; a value the statement leaves unassigned
// reads 0.0. Returns the number of complete points.
int32_t read_points(Unit& data, int32_t n, PointStorage& points) {
  const size_t row = n > 0 ? static_cast<size_t>(n) : 0;
  int32_t m = 0;
  ReadState state;  // each statement starts it over
  for (;;) {
    const size_t base = static_cast<size_t>(m) * row;
    read_begin(state, data, /*end_branch=*/true);
    size_t j = 0;
    // Storage is made a slice of values at a time, just before they are read, so that it grows
    // with the values actually read however large n is. Each value is read into storage no
    // statement has used, which still reads 0.0: a null value leaves it so, and once the
    // statement has stopped (end of file, slash, failure) the remaining items are left alone.
    while (j < row && !state.stopped) {
      const size_t slice = std::min(row - j, kPointSlice);
      points.reserve(base + j + slice);
      read_real32s(state, points.values() + base + j, slice);
      j += slice;
    }
    const Message outcome = read_end(state);
    if (outcome == kEndOfFileBranch) return m;
    fail_if(outcome, data);
    // A slash ended the values: the rest of the point reads 0.0.
    if (j < row) points.reserve(base + row);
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
