// Speed of the record writer: the report's point records and centre records written to an
// in-memory file, one write per line as in a run, and the real rendering on its own.
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "textio/real_format.h"
#include "textio/record_format.h"
#include "textio/unit.h"
#include "textio/writer.h"

namespace as136::textio {
namespace {

constexpr char kComma = ',';

// A report unit over an anonymous in-memory file.
class MemoryReport {
 public:
  MemoryReport() : unit_(2, "report", memfd_create("report", 0), StreamKind::kFile, 1024) {}
  ~MemoryReport() { close(unit_.fd); }

  Unit& unit() { return unit_; }
  bool ok() const { return unit_.fd >= 0; }
  void rewind() {
    if (ftruncate(unit_.fd, 0) != 0 || lseek(unit_.fd, 0, SEEK_SET) != 0) unit_.fd = -1;
  }
  int64_t bytes_written() const { return lseek(unit_.fd, 0, SEEK_CUR); }

 private:
  Unit unit_;
};

// Writes `records` records into an in-memory report per iteration, each by write_record(unit, i)
// between write_begin and write_end, and reports records and bytes per second.
template <typename WriteRecord>
void write_records(benchmark::State& state, int32_t records, WriteRecord write_record) {
  MemoryReport report;
  Unit& unit = report.unit();
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    report.rewind();
    state.ResumeTiming();
    for (int32_t i = 0; i < records; ++i) {
      write_begin(unit);
      write_record(unit, i);
      if (write_end(unit) != 0) {
        state.SkipWithError("write failed");
        return;
      }
    }
    bytes = report.bytes_written();
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Records of the form integer, comma, integer, comma, integer: a point, its nearest and its
// second-nearest cluster.
void BM_PointRecords(benchmark::State& state) {
  write_records(state, 200'000, [](Unit& unit, int32_t i) {
    const int32_t point = i + 1;
    write_int32(unit, point);
    write_text(unit, &kComma, 1);
    write_int32(unit, point % 50 + 1);
    write_text(unit, &kComma, 1);
    write_int32(unit, point * 7 % 50 + 1);
  });
}
BENCHMARK(BM_PointRecords)->Unit(benchmark::kMillisecond);

// Records of the form integer, comma, integer, then ten times comma and real: a cluster, its
// size and its centre.
void BM_CentreRecords(benchmark::State& state) {
  constexpr int32_t kRecords = 1'000;
  constexpr int kCoordinates = 10;
  std::mt19937 random(136);
  std::uniform_real_distribution<float> coordinate(-1000.0f, 1000.0f);
  std::vector<float> centres(kRecords * kCoordinates);
  for (float& value : centres) value = coordinate(random);

  write_records(state, kRecords, [&](Unit& unit, int32_t cluster) {
    write_int32(unit, cluster + 1);
    write_text(unit, &kComma, 1);
    write_int32(unit, 2000);
    for (int j = 0; j < kCoordinates; ++j) {
      write_text(unit, &kComma, 1);
      write_real32(unit, centres[cluster * kCoordinates + j]);
    }
  });
}
BENCHMARK(BM_CentreRecords)->Unit(benchmark::kMicrosecond);

// The real rendering alone, over values of the report's kind and over arbitrary bit patterns
// (mostly far from the fixed form's range, where both roundings are needed).
void format_many(benchmark::State& state, const std::vector<float>& values) {
  char field[kRealWidth];
  for (auto _ : state) {
    for (const float value : values) {
      format_real(value, field);
      benchmark::DoNotOptimize(field);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

void BM_FormatRealCoordinates(benchmark::State& state) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> coordinate(-1000.0f, 1000.0f);
  std::vector<float> values(4096);
  for (float& value : values) value = coordinate(random);
  format_many(state, values);
}
BENCHMARK(BM_FormatRealCoordinates);

void BM_FormatRealBitPatterns(benchmark::State& state) {
  std::mt19937 random(2);
  std::vector<float> values(4096);
  for (float& value : values) value = std::bit_cast<float>(static_cast<uint32_t>(random()));
  format_many(state, values);
}
BENCHMARK(BM_FormatRealBitPatterns);

}  // namespace
}  // namespace as136::textio

BENCHMARK_MAIN();
